// Crash safety of the DOS 3.3 changes: a scripted sequence of changes runs over a device that
// fails every write from the Nth on, and over one that drops them (the image a process killed
// at that instant leaves), for every N the script reaches. Whatever N, the disk must pass the
// check (sectors leaked by the interrupted change aside), and every file the interrupted step
// does not touch must hold what it held after the last step that ended.
#include "DOS/Check.h"
#include "DOS/DiskWriter.h"
#include "Pellix/Exception.h"
#include "support/FaultyDevice.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "tools/lib/DOSBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using DOS::DiskWriter;
using testsupport::FaultyDevice;
using testsupport::MemoryDevice;
using testsupport::pattern;

namespace {

using Snapshot = std::map<std::string, std::vector<uint8_t>>; // name -> type byte and raw data

struct Step {
    std::set<std::string> touched;
    std::function<void(DiskWriter&)> run;
};

DOS::EntryPlace at(DiskWriter& w, const std::string& name) {
    const DOS::FileEntry* f = w.find(name);
    if (!f)
        throw Pellix::POSIXException("no " + name, ENOENT);
    return DiskWriter::PlaceOf(*f);
}

// The raw data of a B file of `n` bytes: its address and length, then the bytes.
std::vector<uint8_t> binary(size_t n, unsigned seed) {
    std::vector<uint8_t> raw = {0x00, 0x20, uint8_t(n & 0xFF), uint8_t(n >> 8)};
    const std::vector<uint8_t> bytes = pattern(n, seed);
    raw.insert(raw.end(), bytes.begin(), bytes.end());
    return raw;
}

// The raw data of an A file of `n` bytes: its length, then the program.
std::vector<uint8_t> basic(size_t n, unsigned seed) {
    std::vector<uint8_t> raw = {uint8_t(n & 0xFF), uint8_t(n >> 8)};
    const std::vector<uint8_t> bytes = pattern(n, seed);
    raw.insert(raw.end(), bytes.begin(), bytes.end());
    return raw;
}

std::vector<Step> script() {
    return {
        {{"NEW"}, [](DiskWriter& w) { w.create("NEW", 0x04); }},
        {{"NEW"}, [](DiskWriter& w) { w.setRaw(at(w, "NEW"), binary(3000, 1)); }},
        // Past one list into a second and a third.
        {{"NEW"}, [](DiskWriter& w) { w.setRaw(at(w, "NEW"), binary(250 * 256, 2)); }},
        {{"NEW"}, [](DiskWriter& w) { w.setRaw(at(w, "NEW"), binary(130 * 256, 3)); }},
        {{"NEW"}, [](DiskWriter& w) { w.setRaw(at(w, "NEW"), binary(65000, 4)); }},
        {{"NOTES"}, [](DiskWriter& w) { w.setRaw(at(w, "NOTES"), pattern(600, 4)); }},
        // From one header to another: B to A, its contents stored anew, and back.
        {{"NEW"}, [](DiskWriter& w) { w.setRaw(at(w, "NEW"), basic(20000, 6), 0x02); }},
        {{"NEW"}, [](DiskWriter& w) { w.setRaw(at(w, "NEW"), binary(300, 7), 0x04); }},
        {{"NEW", "RENAMED"}, [](DiskWriter& w) { w.rename(at(w, "NEW"), "RENAMED"); }},
        {{"RENAMED"}, [](DiskWriter& w) { w.setTypeByte(at(w, "RENAMED"), 0x00); }},
        {{"PROGRAM"}, [](DiskWriter& w) { w.remove(at(w, "PROGRAM")); }},
        {{"RENAMED"}, [](DiskWriter& w) { w.setRaw(at(w, "RENAMED"), {}); }},
        {{"SECOND"},
         [](DiskWriter& w) {
             w.create("SECOND", 0x00);
             w.setRaw(at(w, "SECOND"), pattern(40 * 256, 5));
         }},
        {{"RENAMED"}, [](DiskWriter& w) { w.remove(at(w, "RENAMED")); }},
    };
}

std::vector<uint8_t> blank() {
    Tools::DOSBuilder b(35);
    b.addText("NOTES", "one\ntwo\n");
    b.addBinary("PROGRAM", 0x0803, testsupport::patternString(5000, 7));
    b.addRandomText("RECORDS", 64, {{0, "FIRST"}, {40, "LATER"}});
    b.addText("KEEP", std::string(2000, 'k'));
    return b.buildProDOSOrder();
}

Snapshot snapshot(const std::vector<uint8_t>& bytes) {
    auto disk = DOS::Disk::Open(MemoryDevice::Make(bytes));
    Snapshot files;
    for (const DOS::FileEntry& f : disk->files()) {
        std::vector<uint8_t> raw = disk->readRaw(f);
        raw.insert(raw.begin(), f.typeByte());
        files[f.name()] = raw;
    }
    return files;
}

// The disk after steps [0, k) of a run with no fault.
std::vector<Snapshot> cleanRun(const std::vector<Step>& steps) {
    auto dev = MemoryDevice::Make(blank(), false);
    DiskWriter w(dev);
    std::vector<Snapshot> after{snapshot(dev->bytes())};
    for (const Step& step : steps) {
        step.run(w);
        after.push_back(snapshot(dev->bytes()));
    }
    return after;
}

void runFaulty(FaultyDevice::Mode mode) {
    const std::vector<Step> steps = script();
    const std::vector<Snapshot> expected = cleanRun(steps);
    for (unsigned n = 1;; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        auto inner = MemoryDevice::Make(blank(), false);
        auto dev = std::make_shared<FaultyDevice>(inner, mode, n);
        DiskWriter w(dev);
        size_t interrupted = steps.size();
        for (size_t k = 0; k < steps.size(); ++k) {
            bool threw = false;
            try {
                steps[k].run(w);
            } catch (const Pellix::POSIXException& e) {
                // A dropped write goes unnoticed; a later change of the same step may then
                // find nothing where it looks.
                if (mode == FaultyDevice::FailFrom) {
                    EXPECT_EQ(e.error(), EIO) << e.what();
                }
                threw = true;
            }
            if (threw || dev->tripped()) {
                interrupted = k;
                break;
            }
        }
        if (interrupted == steps.size())
            return; // past the last write
        if (mode == FaultyDevice::FailFrom) {
            // Nothing more is written once a write has failed.
            const unsigned writes = dev->writes();
            EXPECT_ANY_THROW(w.create("LATER", 0x00));
            EXPECT_EQ(dev->writes(), writes);
        }
        const DOS::CheckReport report = DOS::Check::Run(*DOS::Disk::Open(inner));
        ASSERT_TRUE(report.sound()) << "in step " << interrupted << ": " << report.problems[0];
        const Snapshot now = snapshot(inner->bytes());
        const Snapshot& before = expected[interrupted];
        const std::set<std::string>& touched = steps[interrupted].touched;
        for (const auto& [name, bytes] : before) {
            if (touched.count(name))
                continue;
            ASSERT_TRUE(now.count(name)) << name << " lost in step " << interrupted;
            EXPECT_EQ(now.at(name), bytes) << name << " changed in step " << interrupted;
        }
        for (const auto& [name, bytes] : now)
            EXPECT_TRUE(before.count(name) || touched.count(name))
                << name << " appeared in step " << interrupted;
    }
}

TEST(DOSFault, EveryWriteFailingLeavesASoundDisk) {
    runFaulty(FaultyDevice::FailFrom);
}

TEST(DOSFault, EveryWriteDroppedLeavesASoundDisk) {
    runFaulty(FaultyDevice::DropFrom);
}

} // namespace
