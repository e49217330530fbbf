/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/coreaudio/ (the hardware layer) and
   .../documentation/coreaudiotypes/ (audiobuffer, audiobufferlist). Only what
   the macOS backend uses is declared. */
#pragma once
#include <MacTypes.h>
#include <check_availability.h>
#include <dispatch/dispatch.h>

/* .../coreaudiotypes/audiobuffer, .../coreaudiotypes/audiobufferlist */
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
typedef struct AudioBuffer AudioBuffer;
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

/* .../coreaudio/audioobjectid, .../coreaudio/audiodeviceid,
   .../coreaudio/audioobjectpropertyaddress and its three member types */
typedef UInt32 AudioObjectID;
typedef AudioObjectID AudioDeviceID;

/* .../coreaudiotypes/audiochannellayouttag */
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
typedef struct AudioObjectPropertyAddress AudioObjectPropertyAddress;

/* .../coreaudio/kaudioobjectsystemobject, .../coreaudio/kaudioobjectunknown */
enum { kAudioObjectUnknown = 0, kAudioObjectSystemObject = 1 };

/* .../coreaudio/kaudiohardwarenoerror, .../kaudiohardwarebadpropertysizeerror */
enum { kAudioHardwareNoError = 0, kAudioHardwareBadPropertySizeError = '!siz' };

/* .../coreaudio/kaudioobjectpropertyscopeglobal, .../kaudiodevicepropertyscopeinput */
enum { kAudioObjectPropertyScopeGlobal = 'glob', kAudioDevicePropertyScopeInput = 'inpt' };

/* .../coreaudio/kaudiohardwarepropertydevices,
   .../kaudiohardwarepropertydefaultinputdevice, .../kaudioobjectpropertyname,
   .../kaudiodevicepropertydeviceuid, .../kaudiodevicepropertytransporttype,
   .../kaudiodevicepropertystreamconfiguration */
enum {
  kAudioHardwarePropertyDevices = 'dev#',
  kAudioHardwarePropertyDefaultInputDevice = 'dIn ',
  kAudioObjectPropertyName = 'lnam',
  kAudioDevicePropertyDeviceUID = 'uid ',
  kAudioDevicePropertyTransportType = 'tran',
  kAudioDevicePropertyStreamConfiguration = 'slay'
};

/* .../coreaudio/kaudiodevicetransporttypeunknown and the types beside it */
enum {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = 'bltn',
  kAudioDeviceTransportTypeAggregate = 'grup',
  kAudioDeviceTransportTypeVirtual = 'virt',
  kAudioDeviceTransportTypeUSB = 'usb ',
  kAudioDeviceTransportTypeBluetooth = 'blue',
  kAudioDeviceTransportTypeBluetoothLE = 'blea'
};

/* .../coreaudio/audioobjectgetpropertydatasize(_:_:_:_:_:) */
CHECK_EXTERN_C OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                                       const AudioObjectPropertyAddress* inAddress,
                                                       UInt32 inQualifierDataSize,
                                                       const void* inQualifierData,
                                                       UInt32* outDataSize) CHECK_MACOS(10.4);

/* .../coreaudio/audioobjectgetpropertydata(_:_:_:_:_:_:) */
CHECK_EXTERN_C OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                                   const AudioObjectPropertyAddress* inAddress,
                                                   UInt32 inQualifierDataSize,
                                                   const void* inQualifierData, UInt32* ioDataSize,
                                                   void* outData) CHECK_MACOS(10.4);

/* .../coreaudio/audioobjectpropertylistenerblock */
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress* inAddresses);

/* .../coreaudio/audioobjectaddpropertylistenerblock(_:_:_:_:) */
CHECK_EXTERN_C OSStatus AudioObjectAddPropertyListenerBlock(
    AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
    dispatch_queue_t inDispatchQueue, AudioObjectPropertyListenerBlock inListener)
    CHECK_MACOS(10.7);
