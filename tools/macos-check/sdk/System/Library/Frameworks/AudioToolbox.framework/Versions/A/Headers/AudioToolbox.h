/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/audiotoolbox/: audiounit,
   audiocomponentinstance, audiounitpropertyid, audiounitscope,
   audiounitelement, kaudiounitscope_global,
   kaudiooutputunitproperty_currentdevice, audiounitsetproperty(_:_:_:_:_:_:),
   audiounitgetproperty(_:_:_:_:_:_:). */
#pragma once
#include <CoreAudio/CoreAudio.h>
#include <MacTypes.h>
#include <check_availability.h>

typedef struct ComponentInstanceRecord* AudioComponentInstance;
typedef AudioComponentInstance AudioUnit;
typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;

enum { kAudioUnitScope_Global = 0 };
enum { kAudioOutputUnitProperty_CurrentDevice = 2000 };

CHECK_EXTERN_C OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                             AudioUnitScope inScope, AudioUnitElement inElement,
                                             const void* inData, UInt32 inDataSize)
    CHECK_MACOS(10.0);
CHECK_EXTERN_C OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID,
                                             AudioUnitScope inScope, AudioUnitElement inElement,
                                             void* outData, UInt32* ioDataSize)
    CHECK_MACOS(10.0);
