// Crash safety of the Pascal changes: a scripted sequence of changes runs over a device that
// fails every write from the Nth on, and over one that drops them (the image a process killed
// at that instant leaves), for every N the script reaches. Whatever N, the image must pass the
// check and load, every file the interrupted step did not touch must read as before, and those
// it touched as before or after it (or, for a write, between the two: the old bytes with a
// prefix of the new ones over them).
//
// The directory region is written in one piece (the blocks that differ, one after another,
// all inside the first 4 KiB page of the image); a torn piece is not modelled: the device
// takes a run of directory blocks as one write.

#include "Device/BlockDevice.h"
#include "Pascal/Check.h"
#include "Pascal/FileEntry.h"
#include "Pascal/TextWriter.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "support/MemoryDevice.h"
#include "support/Patterns.h"
#include "tools/lib/PascalBuilder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Pascal::FileEntry;
using Pascal::VolumeEntry;
using testsupport::MemoryDevice;
using testsupport::patternString;
using Tools::PascalBuilder;

namespace {

constexpr unsigned kDirectoryEnd = 6;

// Counts writes, a run of directory blocks as one, and from the Nth on fails them (EIO) or
// drops them.
class PieceFaults : public Device::BlockDevice {
public:
    enum Mode { FailFrom, DropFrom };

    PieceFaults(std::shared_ptr<MemoryDevice> inner, Mode mode, unsigned from)
        : _inner(std::move(inner)), _mode(mode), _from(from) {}

    void read(unsigned block, void* buffer) override {
        flush();
        _inner->read(block, buffer);
    }
    void write(unsigned block, const void* buffer) override {
        if (block >= 2 && block < kDirectoryEnd) {
            _piece[block].assign(static_cast<const uint8_t*>(buffer),
                                 static_cast<const uint8_t*>(buffer) + 512);
            return;
        }
        flush();
        if (admit())
            _inner->write(block, buffer);
    }
    unsigned blocks() override { return _inner->blocks(); }
    bool readOnly() override { return false; }
    void sync() override { flush(); }

    // The pending piece goes to the image as one write.
    void flush() {
        if (_piece.empty())
            return;
        std::map<unsigned, std::vector<uint8_t>> piece;
        piece.swap(_piece);
        if (admit())
            for (const auto& [block, bytes] : piece)
                _inner->write(block, bytes.data());
    }

    unsigned writes() const { return _writes; }
    bool tripped() const { return _tripped; }

private:
    bool admit() {
        if (++_writes < _from)
            return true;
        _tripped = true;
        if (_mode == FailFrom)
            throw Pellix::POSIXException("a failing disk", EIO);
        return false;
    }

    std::shared_ptr<MemoryDevice> _inner;
    Mode _mode;
    unsigned _from;
    unsigned _writes = 0;
    bool _tripped = false;
    std::map<unsigned, std::vector<uint8_t>> _piece;
};

struct Shown {
    unsigned kind = 0;
    std::string bytes;
    bool operator==(const Shown&) const = default;
};
using Snapshot = std::map<std::string, Shown>;

Snapshot snapshot(VolumeEntry& volume) {
    Snapshot out;
    for (unsigned i = 0; i < volume.fileCount(); ++i) {
        auto f = volume.fileAtIndex(i);
        std::string bytes(f->fileSize(), '\0');
        bytes.resize(f->read(reinterpret_cast<uint8_t*>(bytes.data()),
                             static_cast<unsigned>(bytes.size()), 0));
        out[f->name()] = {f->fileKind(), bytes};
    }
    return out;
}

std::shared_ptr<FileEntry> file(VolumeEntry& v, const char* name) {
    auto f = v.fileByName(name);
    if (!f)
        throw Pellix::POSIXException(std::string("no ") + name, ENOENT);
    return f;
}

void put(VolumeEntry& v, const char* name, unsigned offset, unsigned size, unsigned seed) {
    auto f = file(v, name);
    v.makeRoom(*f, uint64_t(offset) + size);
    const std::string bytes = patternString(size, seed);
    f->write(reinterpret_cast<const uint8_t*>(bytes.data()), size, offset);
}

void putText(VolumeEntry& v, const char* name, const std::string& text) {
    auto f = file(v, name);
    Pascal::TextWriter writer(text);
    v.makeRoom(*f, uint64_t(writer.blocks() + 1) * 512);
    f->write(writer);
}

std::string lines(unsigned first, unsigned count) {
    std::string out;
    for (unsigned i = first; i < first + count; ++i)
        out += std::string(i % 7, ' ') + "writeln('line " + std::to_string(i) + "');\n";
    return out;
}

struct Step {
    std::vector<std::string> touched;
    bool write = false; // bytes may be part old, part new
    std::function<void(VolumeEntry&)> run;
};

std::vector<Step> script() {
    return {
        {{"NEW.DATA"}, false, [](VolumeEntry& v) { v.create("NEW.DATA", 1); }},
        {{"NEW.DATA"}, true, [](VolumeEntry& v) { put(v, "NEW.DATA", 0, 3000, 1); }},
        // Past its room: the file moves, then the bytes land.
        {{"NEW.DATA"}, true, [](VolumeEntry& v) { put(v, "NEW.DATA", 2000, 9000, 2); }},
        {{"NEW.TEXT"},
         false,
         [](VolumeEntry& v) {
             v.create("NEW.TEXT", 2)->setFileKind(Pascal::kTextKind);
             putText(v, "NEW.TEXT", "");
         }},
        {{"NEW.TEXT"}, true, [](VolumeEntry& v) { putText(v, "NEW.TEXT", lines(0, 40)); }},
        {{"NEW.TEXT"}, true, [](VolumeEntry& v) { putText(v, "NEW.TEXT", lines(0, 200)); }},
        {{"F03", "F03.OLD"}, false, [](VolumeEntry& v) { v.rename("F03", "F03.OLD"); }},
        {{"NEW.DATA", "F05"}, false, [](VolumeEntry& v) { v.rename("NEW.DATA", "F05"); }},
        {{"F01"}, false, [](VolumeEntry& v) { v.unlink("F01"); }},
        {{"COPY"}, false, [](VolumeEntry& v) { v.copy("F07", "COPY"); }},
        {{"F02"}, true, [](VolumeEntry& v) { put(v, "F02", 0, 20000, 3); }},
        {{"F21"}, true, [](VolumeEntry& v) { put(v, "F21", 100, 700, 4); }},
        {{}, false, [](VolumeEntry& v) { v.krunch(); }},
        {{"F08"}, false, [](VolumeEntry& v) { file(v, "F08")->truncate(100); }},
        {{"F09"}, false, [](VolumeEntry& v) { file(v, "F09")->setFileKind(2); }},
        {{"F20"}, false, [](VolumeEntry& v) { v.unlink("F20"); }},
    };
}

// Two dozen files, with gaps, so that the directory takes two blocks and changes shift entries
// across them; some text.
std::vector<uint8_t> baseImage() {
    PascalBuilder b("FAULTS", 280);
    for (int i = 0; i < 24; ++i) {
        const std::string name = "F" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        if (i % 6 == 4)
            b.addText(name, lines(i, 10 + i)).gapBefore = i % 3;
        else
            b.addFile(name, 5, patternString(300 + 97 * i, 10 + i)).gapBefore = i % 3;
    }
    return b.build();
}

// Runs the script over `device`; the index of the step that failed, or the script's length.
size_t runScript(PieceFaults& device, const std::vector<Step>& steps,
                 std::vector<Snapshot>* states) {
    std::shared_ptr<VolumeEntry> v = VolumeEntry::Open(
        std::shared_ptr<Device::BlockDevice>(&device, [](Device::BlockDevice*) {}));
    if (states)
        states->push_back(snapshot(*v));
    for (size_t k = 0; k < steps.size(); ++k) {
        try {
            steps[k].run(*v);
            device.flush();
        } catch (const Pellix::POSIXException&) {
            if (device.tripped())
                return k;
            throw;
        }
        if (device.tripped())
            return k;
        if (states)
            states->push_back(snapshot(*v));
    }
    return steps.size();
}

bool between(const std::string& now, const std::string& old, const std::string& made) {
    // Text: the old lines and some of the new ones; data: every byte old or new.
    if (now.compare(0, old.size(), old) == 0 && made.compare(0, now.size(), now) == 0)
        return true;
    if (now.size() != old.size() && now.size() != made.size())
        return false;
    for (size_t i = 0; i < now.size(); ++i) {
        const bool isOld = i < old.size() && now[i] == old[i];
        const bool isNew = i < made.size() && now[i] == made[i];
        if (!isOld && !isNew)
            return false;
    }
    return true;
}

void runFaults(PieceFaults::Mode mode) {
    const std::vector<uint8_t> base = baseImage();
    const std::vector<Step> steps = script();
    std::vector<Snapshot> states;
    unsigned total = 0;
    {
        auto memory = MemoryDevice::Make(base, false);
        PieceFaults clean(memory, mode, ~0u);
        ASSERT_EQ(runScript(clean, steps, &states), steps.size());
        total = clean.writes();
        ASSERT_TRUE(Pascal::Check::Run(*memory).sound());
    }
    ASSERT_GT(total, 30u);
    for (unsigned n = 1; n <= total; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        auto memory = MemoryDevice::Make(base, false);
        PieceFaults faulty(memory, mode, n);
        const size_t k = runScript(faulty, steps, nullptr);
        ASSERT_LT(k, steps.size());
        SCOPED_TRACE("during step " + std::to_string(k));
        const Pascal::CheckReport report = Pascal::Check::Run(*memory);
        for (const std::string& p : report.problems)
            ADD_FAILURE() << p;
        std::shared_ptr<VolumeEntry> again = VolumeEntry::Open(memory);
        const Snapshot now = snapshot(*again);
        const Snapshot& before = states[k];
        const Snapshot& after = states[k + 1];
        std::map<std::string, bool> touched;
        for (const std::string& name : steps[k].touched)
            touched[name] = true;
        for (const auto& [name, shown] : before) {
            if (!touched.count(name)) {
                ASSERT_TRUE(now.count(name)) << name << " is gone";
                EXPECT_EQ(now.at(name), shown) << name;
            }
        }
        for (const auto& [name, _] : touched) {
            if (!now.count(name)) {
                EXPECT_TRUE(!before.count(name) || !after.count(name)) << name << " is gone";
            }
        }
        for (const auto& [name, shown] : now) {
            if (!touched.count(name)) {
                EXPECT_TRUE(before.count(name)) << name << " came from nowhere";
                continue;
            }
            const auto old = before.find(name), made = after.find(name);
            const bool wasOld = old != before.end() && old->second == shown;
            const bool isNew = made != after.end() && made->second == shown;
            const bool partWay = steps[k].write && old != before.end() && made != after.end() &&
                                 between(shown.bytes, old->second.bytes, made->second.bytes);
            EXPECT_TRUE(wasOld || isNew || partWay)
                << name << ": " << shown.bytes.size() << " bytes, before "
                << (old != before.end() ? old->second.bytes.size() : 0) << ", after "
                << (made != after.end() ? made->second.bytes.size() : 0);
        }
    }
}

} // namespace

TEST(PascalFaults, EveryWriteFailingFromTheNthOn) {
    runFaults(PieceFaults::FailFrom);
}

TEST(PascalFaults, TheProcessKilledAtEveryWrite) {
    runFaults(PieceFaults::DropFrom);
}
