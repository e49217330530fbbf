/*
 * Runs the device queries, the microphone choice and the mic listing against simulated hardware,
 * whose reads can be made to fail or lie. Each test adds devices, sets the default input, injects
 * faults per object and property, then calls into `devices` and checks the result. Device order
 * matters throughout, since ties between equal candidates go to the one added first. Some tests
 * also read the hardware's call log, which keeps growing until cleared, to pin down which
 * properties were queried. The table-driven suites number their devices by a fixed scheme, so an
 * expected identifier tells which entry won.
 */
#include "devices/listing.h"
#include "devices/selection.h"
#include "support.h"

namespace {
using namespace test;
using sim::Fault;
namespace tr = platform::transport;
namespace sel = platform::selector;

// Adds nothing to SimTest; it only gives the tests that are not driven by a table a suite of their
// own.
class Devices : public SimTest {};

// Walks one device through successive faults, so each step builds on the state left by those
// before it. Failures must come back as 0, an empty string, an empty list or nullopt.
TEST_F(Devices, QueriesGiveValuesOrNeutralResults) {
  auto& two = m.addDevice(5, "two", "Two streams", tr::usb);
  // Streams of 1 and 2 channels: inputChannels must give their sum, 3, not the number of streams,
  // 2.
  two.inputStreams = {1, 2};
  m.addDevice(6, "out", "Speakers", tr::builtIn, 0);
  m.hardware.defaultInput = 5;
  EXPECT_EQ(devices::defaultMic(), 5u);
  // The raw list still holds the output-only device 6; leaving such devices out is up to the
  // callers, by way of inputChannels.
  EXPECT_EQ(devices::allDevices(), (std::vector<sim::ObjectID>{5, 6}));
  EXPECT_EQ(devices::inputChannels(5), 3);
  EXPECT_EQ(devices::inputChannels(6), 0);
  // No device 99 exists; an unknown identifier counts as having no input.
  EXPECT_EQ(devices::inputChannels(99), 0);
  EXPECT_EQ(devices::deviceString(5, sel::deviceUID), "two");
  EXPECT_EQ(devices::deviceString(5, sel::name), "Two streams");

  m.hardware.find(5)->uid.reset();  // the read succeeds with a null string
  EXPECT_EQ(devices::deviceString(5, sel::deviceUID), "");
  m.hardware.inject(5, sel::name, Fault::readFails);
  EXPECT_EQ(devices::deviceString(5, sel::name), "");
  // A buffer count past the records held, even with a size reported back past the size
  // offered, reads only the records in the buffer.
  for (Fault lie : {Fault::overcounts, Fault::overreports}) {
    m.hardware.inject(5, sel::streamConfiguration, lie);
    EXPECT_EQ(devices::inputChannels(5), 3);
  }
  // Reading the configuration takes a size query and then the read itself. Either one failing
  // gives 0 channels, so the device looks like one without input.
  m.hardware.inject(5, sel::streamConfiguration, Fault::sizeFails);
  EXPECT_EQ(devices::inputChannels(5), 0);
  m.hardware.inject(5, sel::streamConfiguration, Fault::readFails);
  EXPECT_EQ(devices::inputChannels(5), 0);

  // defaultMic folds a failed read into 0, whereas audioProp returns nullopt, which keeps a
  // failure apart from a property whose value really is 0.
  m.hardware.inject(platform::systemObject, sel::defaultInputDevice, Fault::readFailsDirty);
  EXPECT_EQ(devices::defaultMic(), 0u);
  EXPECT_EQ(devices::audioProp(platform::systemObject, sel::defaultInputDevice, sim::ObjectID{0}),
            std::nullopt);
  m.hardware.inject(5, sel::transportType, Fault::readFailsDirty);
  EXPECT_EQ(devices::audioProp(5, sel::transportType, std::uint32_t{0}), std::nullopt);

  // The list gets shorter between the size query and the read: room was made for two entries and
  // one was filled, so the second stays 0. Code that walks the list must therefore cope with
  // object 0.
  m.hardware.inject(platform::systemObject, sel::devices, Fault::shrinks);
  EXPECT_EQ(devices::allDevices(), (std::vector<sim::ObjectID>{5, 0}));
  m.hardware.inject(platform::systemObject, sel::devices, Fault::sizeFails);
  EXPECT_TRUE(devices::allDevices().empty());
  m.hardware.inject(platform::systemObject, sel::devices, Fault::readFails);
  EXPECT_TRUE(devices::allDevices().empty());
  // The faults go first, so that the last check sees an empty list that was read successfully
  // rather than another failure.
  m.hardware.clearFaults();
  m.hardware.devices.clear();
  EXPECT_TRUE(devices::allDevices().empty());
}

// Lookup is by exact UID and only among devices with input; virtual devices and the default count
// like any others.
TEST_F(Devices, MicByUIDMatchesExactlyAmongInputs) {
  m.addDevice(31, "Mic-A", "A", tr::usb);
  m.addDevice(32, "out-only", "Speakers", tr::builtIn, 0);
  m.addDevice(33, "loopback", "Virtual", tr::virtualDevice);
  // Two devices share a UID: the earlier one, 34, is found, although 35 is built in. Transport
  // plays no part in a lookup by name.
  m.addDevice(34, "dup", "First", tr::usb);
  m.addDevice(35, "dup", "Second", tr::builtIn);
  m.addDevice(36, "unreadable", "U", tr::usb);
  m.addDevice(37, "default", "D", tr::bluetooth);
  m.hardware.defaultInput = 37;
  // The device does carry the UID "unreadable", but since it can't be read, asking for it finds
  // nothing.
  m.hardware.inject(36, sel::deviceUID, Fault::readFails);
  struct Case {
    std::string uid;
    std::optional<sim::ObjectID> found;
  };
  const Case cases[] = {{"Mic-A", 31},
                        {"mic-a", std::nullopt},
                        {"MIC-A", std::nullopt},
                        {"out-only", std::nullopt},
                        {"loopback", 33},
                        {"dup", 34},
                        {"unreadable", std::nullopt},
                        {"default", 37},
                        {"Mic-A ", std::nullopt},
                        {"missing", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(devices::micByUID(c.uid), c.found) << c.uid;

  // Drops the calls made by the lookups above, so the log shows only what follows. An empty UID
  // must be turned down before any hardware query.
  m.hardware.calls.clear();
  EXPECT_EQ(devices::micByUID(""), std::nullopt);
  EXPECT_TRUE(m.hardware.calls.empty());
  // An output-only device's UID is never read.
  devices::micByUID("nothing");
  // The third field, which tells size queries from reads, is not checked, so even asking for the
  // size of device 32's UID would fail the test.
  for (auto& [object, selector, size] : m.hardware.calls) {
    EXPECT_FALSE(object == 32 && selector == sel::deviceUID);
  }
}

// UIDs that Unicode holds canonically equivalent match even when their bytes differ; letter case
// and trailing spaces still count.
TEST_F(Devices, MicByUIDTakesCanonicallyEquivalentUIDsAsEqual) {
  m.addDevice(41, "caf\u00e9-mic", "precomposed", tr::usb);
  // Differs from device 41 in the form of its accented letter and also in case. Only the case
  // keeps the two apart, so each query below can match just one of them.
  m.addDevice(42, "Cafe\u0301-MIC", "decomposed", tr::usb);
  m.addDevice(43, "\ud55c", "Hangul syllable", tr::usb);
  m.addDevice(44, "bad-\xff\xfe", "not UTF-8", tr::usb);
  // Dot below, then dot above. The query with the marks swapped sorts into this same order and
  // matches; the one starting with U+1E0B has the same marks but on a d, so it must not.
  m.addDevice(45, "a\u0323\u0307", "two marks", tr::usb);
  struct Case {
    std::string uid;
    std::optional<sim::ObjectID> found;
  };
  const Case cases[] = {
      {"caf\u00e9-mic", 41},
      {"cafe\u0301-mic", 41},           // decomposed asks for the precomposed one
      {"Caf\u00e9-MIC", 42},            // precomposed asks for the decomposed one
      {"CAF\u00c9-MIC", std::nullopt},  // case still matters
      {"caf\u00e9-mic ", std::nullopt},
      {"\u1112\u1161\u11ab", 43},  // the syllable as its jamo
      {"\u1112\u1161", std::nullopt},
      {"bad-\xff\xfe", 44},  // invalid UTF-8 compares as bytes
      {"bad-\xff", std::nullopt},
      {"a\u0307\u0323", 45},  // combining marks in the other canonical order
      {"\u1e0b\u0323", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(devices::micByUID(c.uid), c.found) << c.uid;

  // The first of two equivalent UIDs wins.
  m.addDevice(46, "caf\u00e9-mic", "second", tr::builtIn);
  // Devices 41 and 46 now have the same UID and both match the decomposed query; list order
  // decides for 41.
  EXPECT_EQ(devices::micByUID("cafe\u0301-mic"), 41u);
}

// One case for realMicInstead. An empty `chosen` covers two outcomes: the default is good enough
// to keep, or nothing better is there.
struct Choice {
  const char* what;
  std::uint32_t defaultTransport;
  bool defaultUnreadable;
  std::vector<std::uint32_t> others;  // transports of devices 11, 12, ... in order
  std::optional<sim::ObjectID> chosen;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's description instead of
// its raw bytes.
void PrintTo(const Choice& c, std::ostream* os) { *os << c.what; }

class RealMic : public SimTest, public ::testing::WithParamInterface<Choice> {};

TEST_P(RealMic, ChoosesBuiltInFirstThenWirelessOrUsbInOrder) {
  const Choice& c = GetParam();
  m.addDevice(10, "default", "Default", c.defaultTransport);
  if (c.defaultUnreadable) m.hardware.inject(10, sel::transportType, Fault::readFails);
  sim::ObjectID id = 11;
  // Identifiers follow the order of `others`: with usbThenBuiltIn, USB becomes 11 and built-in 12.
  // The increment after the comma belongs to the loop body.
  for (std::uint32_t t : c.others) m.addDevice(id, "uid-" + std::to_string(id), "", t), ++id;
  m.addDevice(99, "out", "Speakers", tr::builtIn, 0);  // never a candidate
  m.hardware.defaultInput = 10;
  EXPECT_EQ(devices::realMicInstead(), c.chosen) << c.what;
}

// Built-in comes second on purpose for the cases below: an answer of 12 shows that rank beats list
// order, where picking the first usable device would give 11.
const std::vector<std::uint32_t> usbThenBuiltIn{tr::usb, tr::builtIn};
const std::vector<std::uint32_t> usbThenBluetooth{tr::usb, tr::bluetooth};
const std::vector<std::uint32_t> bluetoothLEThenUsb{tr::bluetoothLE, tr::usb};
const std::vector<std::uint32_t> onlyFake{tr::virtualDevice, tr::aggregate, tr::unknown,
                                          platform::fourCC("hdmi")};

// The first four defaults are real microphones and stay, even with a built-in one available. The
// unreadable case has a built-in default whose transport read fails, so it is treated as not real
// and replaced by 12. The two cases without a built-in put USB and Bluetooth LE first in turn and
// both expect 11, so those transports rank equally and order decides.
INSTANTIATE_TEST_SUITE_P(
    Transports, RealMic,
    ::testing::Values(
        Choice{"built-in default stays", tr::builtIn, false, usbThenBuiltIn, std::nullopt},
        Choice{"usb default stays", tr::usb, false, usbThenBuiltIn, std::nullopt},
        Choice{"bluetooth default stays", tr::bluetooth, false, usbThenBuiltIn, std::nullopt},
        Choice{"bluetooth LE default stays", tr::bluetoothLE, false, usbThenBuiltIn, std::nullopt},
        Choice{"virtual: built-in wins", tr::virtualDevice, false, usbThenBuiltIn, 12},
        Choice{"aggregate: built-in wins", tr::aggregate, false, usbThenBuiltIn, 12},
        Choice{"unknown: built-in wins", tr::unknown, false, usbThenBuiltIn, 12},
        Choice{"unreadable: built-in wins", tr::builtIn, true, usbThenBuiltIn, 12},
        Choice{"no built-in: first of usb/bluetooth", tr::virtualDevice, false, usbThenBluetooth,
               11},
        Choice{"bluetooth LE ranks with usb", tr::virtualDevice, false, bluetoothLEThenUsb, 11},
        Choice{"only fakes: none", tr::virtualDevice, false, onlyFake, std::nullopt},
        Choice{"nothing else: none", tr::aggregate, false, {}, std::nullopt}),
    ByWhat());

TEST_F(Devices, RealMicSkipsTheDefaultAndUnreadableCandidates) {
  m.addDevice(10, "default", "Default", tr::virtualDevice);
  m.addDevice(11, "usb", "USB", tr::usb);
  m.addDevice(12, "mystery", "?", tr::builtIn);
  // Device 12 would win as built-in if its transport could be read; as it can't, the USB one is
  // chosen.
  m.hardware.inject(12, sel::transportType, Fault::readFails);
  m.hardware.defaultInput = 10;
  EXPECT_EQ(devices::realMicInstead(), 11u);
  // The default device itself is skipped by identifier even if it is built-in elsewhere.
  m.hardware.find(10)->transport = tr::unknown;
  EXPECT_EQ(devices::realMicInstead(), 11u);
  // Without a known default there is nothing to replace, so no device is proposed although the USB
  // microphone is still present.
  m.hardware.inject(platform::systemObject, sel::defaultInputDevice, Fault::readFails);
  EXPECT_EQ(devices::realMicInstead(), std::nullopt);
}

// One case for chooseMic. `device` 0 with `follows` true means that the default could not be
// identified but capture may still follow it; with `follows` false it means there is nothing to
// capture from.
struct MonitorCase {
  const char* what;
  std::string wanted;
  sim::ObjectID defaultInput;          // 0: unreadable
  std::vector<sim::ObjectID> present;  // of 40, 50, 60, 61
  sim::ObjectID device;                // 0 with `follows` false: none
  bool follows;
};
void PrintTo(const MonitorCase& c, std::ostream* os) { *os << c.what; }

class MonitorChoice : public SimTest, public ::testing::WithParamInterface<MonitorCase> {};

// 40 built-in, 50 a virtual microphone (a remap), 60 and 61 monitors of outputs.
TEST_P(MonitorChoice, WhatTheMachinePlaysIsTakenOnlyWhenNamed) {
  const MonitorCase& c = GetParam();
  for (sim::ObjectID id : c.present) {
    // Identifiers from 60 up are monitors by this suite's convention. The order of `present` is
    // also the order of the device list.
    bool monitor = id >= 60;
    m.addDevice(id, "uid-" + std::to_string(id), "", id == 40 ? tr::builtIn : tr::virtualDevice)
        .monitor = monitor;
  }
  m.addDevice(99, "out", "Speakers", tr::builtIn, 0);
  m.hardware.defaultInput = c.defaultInput;
  // The 0 in the table stands for a failed read, which is why a fault is injected too; a default
  // that reads successfully as 0 is a different case with a different result, tested further down.
  if (c.defaultInput == 0) {
    m.hardware.inject(platform::systemObject, sel::defaultInputDevice, Fault::readFails);
  }
  auto choice = devices::chooseMic(c.wanted);
  EXPECT_EQ(choice.device, c.device);
  EXPECT_EQ(choice.followsDefault, c.follows);
  // none() must hold for exactly one combination, device 0 and not following, and not for every
  // device 0.
  EXPECT_EQ(choice.none(), c.device == 0 && !c.follows);
}

// With a monitor as default and {60, 50, 40} present, 40 wins from last place because it is built
// in. With {60, 61, 50} the virtual 50 is accepted, which realMicInstead would not propose. An
// unreadable default is still followed if a non-monitor input is listed or no input at all, but
// not if all the inputs are monitors, since the default could then only be one of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorChoice,
    ::testing::Values(
        MonitorCase{"a monitor default: the built-in one", "", 60, {60, 50, 40}, 40, false},
        MonitorCase{"a monitor default: another non-monitor", "", 60, {60, 61, 50}, 50, false},
        MonitorCase{"only monitors: none", "", 60, {60, 61}, 0, false},
        MonitorCase{"a named monitor is taken", "uid-61", 40, {40, 61}, 61, false},
        MonitorCase{"a named monitor that is the default", "uid-60", 60, {60, 40}, 60, true},
        MonitorCase{"a named monitor gone: not another", "uid-61", 60, {60}, 0, false},
        MonitorCase{"a virtual default beside monitors", "", 50, {60, 50}, 50, true},
        MonitorCase{"a real default beside a monitor", "", 40, {60, 40}, 40, true},
        MonitorCase{"unreadable default, only monitors: none", "", 0, {60, 61}, 0, false},
        MonitorCase{"unreadable default beside a microphone", "", 0, {60, 50}, 0, true},
        MonitorCase{"unreadable default, no input listed", "", 0, {}, 0, true}),
    ByWhat());

// With no device that has input, Core Audio's default input is object 0: no
// device to follow, so nothing to capture from; an input that comes before the
// default names it is taken, a microphone before a virtual one.
TEST_F(Devices, ADefaultOfZeroIsNoDevice) {
  m.addDevice(22, "speakers", "Speakers", tr::builtIn, 0);
  m.hardware.defaultInput = 0;
  EXPECT_TRUE(devices::chooseMic("").none());
  m.addDevice(60, "speakers.monitor", "Monitor", tr::virtualDevice).monitor = true;
  EXPECT_TRUE(devices::chooseMic("").none());
  m.addDevice(50, "loopback", "Loopback", tr::virtualDevice);
  // The default still reads as 0, so the choice rests on the list alone: a virtual microphone will
  // do while it is the only input that is not a monitor.
  EXPECT_EQ(devices::chooseMic("").device, 50u);
  m.addDevice(41, "usb", "USB", tr::usb);
  auto choice = devices::chooseMic("");
  // The USB microphone displaces 50 although it was added later, so here too transport outranks
  // list order.
  EXPECT_EQ(choice.device, 41u);
  EXPECT_FALSE(choice.followsDefault);
}

// Each device has a different reason to be kept or dropped: 26 is a monitor, 22 has no input and
// 23 has no readable UID, so they are left out. Device 25 lacks only its name and is listed with
// an empty one, since a UID is enough to select it.
TEST_F(Devices, ListingKeepsInputsWithUIDsInOrder) {
  m.addDevice(21, "usb-1", "USB Mic", tr::usb);
  m.addDevice(26, "speakers.monitor", "Monitor of Speakers", tr::virtualDevice).monitor = true;
  m.addDevice(22, "speakers", "Speakers", tr::builtIn, 0);
  m.addDevice(23, "no-uid", "Nameless UID", tr::builtIn);
  m.addDevice(24, "virt", "Loopback", tr::virtualDevice);
  m.addDevice(25, "no-name", "x", tr::bluetooth);
  m.hardware.inject(23, sel::deviceUID, Fault::readFails);
  m.hardware.inject(25, sel::name, Fault::readFails);
  m.hardware.defaultInput = 24;
  devices::listMics();
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{R"({"mics":[{"default":false,"name":"USB Mic","uid":"usb-1"},)"
                                     R"({"default":true,"name":"Loopback","uid":"virt"},)"
                                     R"({"default":false,"name":"","uid":"no-name"}]})"});
  // Every read comes before output, in this order; the unreadable UID's name is still read.
  using Call = std::tuple<sim::ObjectID, std::uint32_t, bool>;
  // Keeps only the actual reads; entries whose third field is true are size queries and would
  // clutter the expected sequence.
  std::vector<Call> reads;
  for (auto& call : m.hardware.calls) {
    if (!std::get<2>(call)) reads.push_back(call);
  }
  // Device 22 has no input streams: its size is 0, so its configuration is not
  // read; the monitor (26) is left out before its UID is read.
  const std::vector<Call> expected{{platform::systemObject, sel::defaultInputDevice, false},
                                   {platform::systemObject, sel::devices, false},
                                   {21, sel::streamConfiguration, false},
                                   {21, sel::isMonitor, false},
                                   {26, sel::streamConfiguration, false},
                                   {26, sel::isMonitor, false},
                                   {23, sel::streamConfiguration, false},
                                   {23, sel::isMonitor, false},
                                   {24, sel::streamConfiguration, false},
                                   {24, sel::isMonitor, false},
                                   {25, sel::streamConfiguration, false},
                                   {25, sel::isMonitor, false},
                                   {21, sel::deviceUID, false},
                                   {21, sel::name, false},
                                   {23, sel::deviceUID, false},
                                   {23, sel::name, false},
                                   {24, sel::deviceUID, false},
                                   {24, sel::name, false},
                                   {25, sel::deviceUID, false},
                                   {25, sel::name, false}};
  // The reads come in two passes: channels and monitor flag for every device, then UID and name
  // for those that remain. The default's UID is not fetched separately; it is read once, in its
  // turn in the list.
  EXPECT_EQ(reads, expected);
}

// Whatever fails, each call still prints one complete line, so a reader of the output always gets
// an answer.
TEST_F(Devices, ListingDegradesToNeutralResults) {
  m.addDevice(31, "a", "A", tr::usb);
  m.hardware.defaultInput = 31;
  m.hardware.find(31)->uid.reset();
  devices::listMics();  // the default's UID is null: not listed, nobody is default
  m.hardware.find(31)->uid = "a";
  // Losing the default costs only the mark: the microphone is still listed, with "default" false.
  m.hardware.inject(platform::systemObject, sel::defaultInputDevice, Fault::readFails);
  devices::listMics();
  m.hardware.inject(platform::systemObject, sel::devices, Fault::readFails);
  devices::listMics();
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{R"({"mics":[]})",
                                      R"({"mics":[{"default":false,"name":"A","uid":"a"}]})",
                                      R"({"mics":[]})"}));
}

}  // namespace
