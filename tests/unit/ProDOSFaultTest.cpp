// Crash safety of the ProDOS changes: a scripted sequence of changes runs over a device that
// fails every write from the Nth on, and over one that drops them (the image a process killed
// at that instant leaves), for every N the script reaches. Whatever N, the image must pass the
// check (leftovers of the interrupted change aside), every file the interrupted step did not
// touch must read as before, and those it touched as before or after it (or, for a write, the
// old bytes with a prefix of the new ones over them).

#include "Pellix/Exception.h"
#include "ProDOS/Check.h"
#include "ProDOS/VolumeWriter.h"
#include "support/FaultyDevice.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "support/ProDOSSnapshot.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using ProDOS::VolumeWriter;
using testsupport::FaultyDevice;
using testsupport::MemoryDevice;
using testsupport::ProDOSFileImage;

namespace {

constexpr unsigned kRoot = VolumeWriter::kVolumeDirectory;
using Snapshot = std::map<std::string, ProDOSFileImage>;
using testsupport::pattern;

struct Step {
    std::vector<std::string> touched; // paths, and everything below them
    bool write = false;
    std::function<void(VolumeWriter&)> run;
};

// Once a step has failed, later ones may find nothing where they look.
ProDOS::EntryInfo find(VolumeWriter& w, unsigned directory, const std::string& name) {
    std::optional<ProDOS::EntryInfo> e = w.lookup(directory, name);
    if (!e)
        throw Pellix::POSIXException("no " + name, ENOENT);
    return *e;
}

unsigned dir(VolumeWriter& w, const std::string& name) {
    return find(w, kRoot, name).keyPointer;
}

unsigned file(VolumeWriter& w, unsigned directory, const std::string& name) {
    return find(w, directory, name).address;
}

void put(VolumeWriter& w, unsigned address, unsigned fork, uint64_t at, size_t n, unsigned seed) {
    std::vector<uint8_t> bytes = pattern(n, seed);
    ASSERT_EQ(w.write(address, fork, at, bytes.data(), bytes.size()), n);
}

ProDOS::Metadata retype(unsigned n) {
    ProDOS::Metadata m;
    m.fileType = 0xC0 + n;
    m.auxType = 0x1000 * n + 1;
    return m;
}

std::vector<Step> script() {
    return {
        {{"NEW"}, false, [](VolumeWriter& w) { w.create(kRoot, "New", {}); }},
        {{"NEW"}, true, [](VolumeWriter& w) { put(w, file(w, kRoot, "NEW"), 0, 0, 3000, 1); }},
        {{"NEW"}, true, [](VolumeWriter& w) { put(w, file(w, kRoot, "NEW"), 0, 1000, 140000, 2); }},
        {{"NEW"}, true, [](VolumeWriter& w) { put(w, file(w, kRoot, "NEW"), 0, 70000, 600, 3); }},
        // Growing a tree in place: across into an index block it had not, then far past its end.
        {{"NEW"},
         true,
         [](VolumeWriter& w) { put(w, file(w, kRoot, "NEW"), 0, 250000, 20000, 5); }},
        {{"NEW"}, true, [](VolumeWriter& w) { put(w, file(w, kRoot, "NEW"), 0, 400000, 700, 6); }},
        {{"D2"}, false, [](VolumeWriter& w) { w.mkdir(kRoot, "D2", {}); }},
        {{"D2"},
         false,
         [](VolumeWriter& w) {
             for (int i = 0; i < 13; ++i)
                 w.create(dir(w, "D2"), "F" + std::to_string(i), {});
         }},
        // A tree cut to a shorter tree: its new index blocks are blocks it drops.
        {{"NEW"}, false, [](VolumeWriter& w) { w.truncate(file(w, kRoot, "NEW"), 0, 300000); }},
        {{"NEW"}, false, [](VolumeWriter& w) { w.truncate(file(w, kRoot, "NEW"), 0, 100); }},
        {{"NEW", "D2/MOVED"},
         false,
         [](VolumeWriter& w) { w.rename(kRoot, "NEW", dir(w, "D2"), "Moved"); }},
        {{"D", "D2/D"}, false, [](VolumeWriter& w) { w.rename(kRoot, "D", dir(w, "D2"), "D"); }},
        {{"D2/MOVED"},
         false,
         [](VolumeWriter& w) { w.addResourceFork(file(w, dir(w, "D2"), "MOVED")); }},
        {{"D2/MOVED"},
         true,
         [](VolumeWriter& w) { put(w, file(w, dir(w, "D2"), "MOVED"), 1, 0, 2000, 4); }},
        // A sapling resource fork grown in place: a new key block for the new count.
        {{"D2/MOVED"},
         true,
         [](VolumeWriter& w) { put(w, file(w, dir(w, "D2"), "MOVED"), 1, 2000, 3000, 7); }},
        {{"D2/MOVED"},
         false,
         [](VolumeWriter& w) {
             ProDOS::Metadata m;
             m.fileType = 0x04;
             m.auxType = 0x4321;
             w.setMetadata(file(w, dir(w, "D2"), "MOVED"), m);
         }},
        {{"D2/F0", "D2/F1"},
         false,
         [](VolumeWriter& w) { w.rename(dir(w, "D2"), "F0", dir(w, "D2"), "F1"); }},
        {{"D2/MOVED", "D2/F2"},
         false,
         [](VolumeWriter& w) { w.rename(dir(w, "D2"), "MOVED", dir(w, "D2"), "F2"); }},
        {{"D2/F2"},
         false,
         [](VolumeWriter& w) { w.removeResourceFork(file(w, dir(w, "D2"), "F2")); }},
        {{"D2/F3"}, false, [](VolumeWriter& w) { w.unlink(dir(w, "D2"), "F3"); }},
        // Removed or replaced while in use: written on, then given back.
        {{"D2/F4"},
         true,
         [](VolumeWriter& w) {
             const unsigned gone = w.detach(dir(w, "D2"), "F4");
             put(w, gone, 0, 0, 3000, 8);
             put(w, gone, 0, 10, 100, 9);
             w.release(gone);
         }},
        {{"D2/F5", "D2/F6"},
         false,
         [](VolumeWriter& w) {
             unsigned gone = 0;
             w.rename(dir(w, "D2"), "F5", dir(w, "D2"), "F6", &gone);
             ASSERT_NE(gone, 0u);
             put(w, gone, 0, 3000, 600, 11);
             w.release(gone);
         }},
        // Renames that give new types with the new name: either wholly happens.
        {{"D2/F7"},
         false,
         [](VolumeWriter& w) {
             w.rename(dir(w, "D2"), "F7", dir(w, "D2"), "F7", nullptr, retype(1));
         }},
        {{"D2/F8", "D2/RETYPED"},
         false,
         [](VolumeWriter& w) {
             w.rename(dir(w, "D2"), "F8", dir(w, "D2"), "Retyped", nullptr, retype(2));
         }},
        {{"D2/F9", "OUT"},
         false,
         [](VolumeWriter& w) { w.rename(dir(w, "D2"), "F9", kRoot, "Out", nullptr, retype(3)); }},
        {{"D2/F10", "D2/F11"},
         false,
         [](VolumeWriter& w) {
             w.rename(dir(w, "D2"), "F10", dir(w, "D2"), "F11", nullptr, retype(4));
         }},
        {{"D2/D/EMPTY"},
         false,
         [](VolumeWriter& w) {
             unsigned d = find(w, dir(w, "D2"), "D").keyPointer;
             w.rmdir(d, "EMPTY");
         }},
        // A directory renamed in place: its header takes the new name too.
        {{"D2", "DIR2"}, false, [](VolumeWriter& w) { w.rename(kRoot, "D2", kRoot, "Dir2"); }},
    };
}

std::vector<uint8_t> volume() {
    Tools::ProDOSBuilder b("Faults", 800);
    b.addFile("Keep1", pattern(5000, 11));
    b.addFile("D/Keep2", pattern(200000, 12));
    b.addDirectory("D/Empty");
    Tools::ProDOSFile& forked = b.addFile("Keep3", pattern(700, 13));
    forked.resource = pattern(1500, 14);
    return b.build();
}

bool touchedBy(const Step& step, const std::string& path) {
    for (const std::string& t : step.touched)
        if (path == t || path.compare(0, t.size() + 1, t + "/") == 0)
            return true;
    return false;
}

// The old bytes with a prefix of the new ones over them, and an end of file from the old
// one's to the new one's.
bool prefixOfWrite(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before,
                   const std::vector<uint8_t>& after) {
    if (now.size() < before.size() || now.size() > after.size())
        return false;
    size_t p = 0;
    while (p < now.size() && now[p] == after[p])
        ++p;
    for (size_t i = p; i < now.size(); ++i)
        if (now[i] != (i < before.size() ? before[i] : 0))
            return false;
    return true;
}

void expectBetween(const Snapshot& now, const Snapshot& before, const Snapshot& after,
                   const Step& step) {
    std::set<std::string> paths;
    for (const Snapshot* s : {&now, &before, &after})
        for (const auto& [path, f] : *s)
            paths.insert(path);
    for (const std::string& path : paths) {
        auto at = [&](const Snapshot& s) -> std::optional<ProDOSFileImage> {
            auto it = s.find(path);
            return it == s.end() ? std::nullopt : std::optional(it->second);
        };
        std::optional<ProDOSFileImage> n = at(now), b = at(before), a = at(after);
        if (!touchedBy(step, path)) {
            EXPECT_EQ(n, b) << path << " changed, but the step did not touch it";
            continue;
        }
        if (n == b || n == a)
            continue;
        bool prefix = step.write && n && b && a && n->resource == b->resource &&
                      prefixOfWrite(n->data, b->data, a->data);
        prefix = prefix || (step.write && n && b && a && n->data == b->data &&
                            prefixOfWrite(n->resource, b->resource, a->resource));
        EXPECT_TRUE(prefix) << path << " is neither as before nor as after";
    }
}

void run(FaultyDevice::Mode mode) {
    const std::vector<uint8_t> image = volume();
    const std::vector<Step> steps = script();

    // The run without faults: how many writes each step makes, and what it leaves.
    std::vector<unsigned> ends;
    std::vector<Snapshot> states;
    auto clean = MemoryDevice::Make(image, false);
    auto counter = std::make_shared<FaultyDevice>(clean, mode, 0);
    {
        VolumeWriter w(counter);
        ASSERT_TRUE(w.writable());
        states.push_back(testsupport::prodosSnapshot(clean));
        for (const Step& s : steps) {
            s.run(w);
            ends.push_back(counter->writes());
            states.push_back(testsupport::prodosSnapshot(clean));
            ASSERT_EQ(testsupport::prodosFindings(*clean), "");
        }
    }
    ASSERT_GT(ends.back(), 50u);

    unsigned finished = 0;
    for (unsigned n = 1; n <= ends.back(); ++n) {
        SCOPED_TRACE("fault from write " + std::to_string(n));
        auto inner = MemoryDevice::Make(image, false);
        auto faulty = std::make_shared<FaultyDevice>(inner, mode, n);
        {
            VolumeWriter w(faulty);
            bool failed = false;
            for (const Step& s : steps) {
                try {
                    s.run(w);
                } catch (const Pellix::Exception& e) {
                    ASSERT_EQ(mode, FaultyDevice::FailFrom) << e.what();
                    // The first failure is the device's; later steps may miss what the failed
                    // one did not make.
                    if (!failed) {
                        ASSERT_EQ(e.error(), EIO) << e.what();
                    }
                    failed = true;
                }
            }
        }
        size_t step = 0;
        while (ends[step] < n)
            ++step;
        ASSERT_EQ(testsupport::prodosFindings(*inner, true), "");
        expectBetween(testsupport::prodosSnapshot(inner), states[step], states[step + 1],
                      steps[step]);
        // Opened again, the volume takes changes; what a change left half done is finished,
        // leaving what it touched as before or as after.
        const Snapshot left = testsupport::prodosSnapshot(inner);
        VolumeWriter again(inner);
        ASSERT_TRUE(again.writable()) << testsupport::prodosFindings(*inner);
        // Leaked blocks are all that is left.
        for (auto kind : {ProDOS::Finding::Kind::DuplicateEntry, ProDOS::Finding::Kind::CountAbove,
                          ProDOS::Finding::Kind::ChainLonger})
            EXPECT_EQ(again.openingCheck().count(kind), 0u) << testsupport::prodosFindings(*inner);
        if (testsupport::prodosSnapshot(inner) != left) {
            ++finished;
            expectBetween(testsupport::prodosSnapshot(inner), states[step], states[step + 1],
                          steps[step]);
        }
        again.create(kRoot, "After", {});
        again.unlink(kRoot, "After");
        EXPECT_EQ(testsupport::prodosFindings(*inner, true), "");
    }
    // Some N caught a change half-way.
    EXPECT_GT(finished, 0u);
}

TEST(ProDOSFaults, EveryWriteFailingFromTheNthOn) {
    run(FaultyDevice::FailFrom);
}

TEST(ProDOSFaults, TheProcessKilledAtEveryWrite) {
    run(FaultyDevice::DropFrom);
}

} // namespace
