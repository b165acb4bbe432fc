// How the NAPS view and the "user." names present a volume's types to Linux tools.
#include "FS/NapsView.h"
#include "FS/UserNames.h"
#include "ProDOS/ProDOSWritableVolume.h"
#include "support/MemoryDevice.h"
#include "support/ProDOSSnapshot.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

// The slash, the zero byte and the percent sign become a percent sign and two lower-case hex
// digits. The percent sign has to be escaped as well, or a stored name that already reads like an
// escape could not be told from one the view wrote.
TEST(FSNapsView, NapsNamesEscapeWhatAHostNameCannotHold) {
    const struct {
        std::string stored;
        std::string escaped;
    } cases[] = {
        {"PLAIN", "PLAIN"},
        {"A/B", "A%2fB"},
        {std::string("C\0D", 3), "C%00D"},
        {"100%", "100%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FS::NapsView::Escaped(c.stored), c.escaped) << c.stored;
        // The way back must give the stored name exactly, since the escaped form is what a caller
        // hands in.
        EXPECT_EQ(FS::NapsView::Unescaped(c.escaped), c.stored) << c.escaped;
    }
    // Reading accepts hex digits in either case, though writing uses lower case. The decoding
    // stops at the three codes the view writes: %41 and %2E are well-formed but stay as they are
    // in the names that follow.
    EXPECT_EQ(FS::NapsView::Unescaped("A%2FB%2f%25"), "A/B/%");
    // What is not an escape the view writes stays as it is: a name is never read as another.
    for (const char* name : {"50%", "A%2", "A%zz", "%%41", "FOO%41", "A%2EB"})
        EXPECT_EQ(FS::NapsView::Unescaped(name), name);
}

// The suffix is a hash, six hex digits in either case and an optional r or R. In A#B#040000r just
// the last hash counts, so A#B is left. A seventh character other than r, as in #ff20000, makes
// the whole ending part of the name.
TEST(FSNapsView, ASuffixIsTheLastHashAndSixOrSevenDigits) {
    const struct {
        const char* name;
        const char* unsuffixed;
    } cases[] = {
        {"HELLO#ff2000", "HELLO"},
        {"HELLO#FF2000R", "HELLO"},
        {"A#B#040000r", "A#B"},
        {"HELLO", "HELLO"},
        {"HELLO#ff200", "HELLO#ff200"},
        {"HELLO#ff20000", "HELLO#ff20000"},
        {"HELLO#ff200g", "HELLO#ff200g"},
        {"HELLO#ff2000x", "HELLO#ff2000x"},
        {"#040000", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FS::NapsView::Unsuffixed(c.name), c.unsuffixed) << c.name;
}

TEST(FSUserNames, CopiesTheSmallAttributesUnderUserNames) {
    const std::vector<std::string> names = {"prodos.FileType",     "prodos.AuxType",
                                            "prodos.ResourceFork", "com.apple.FinderInfo",
                                            "user.charset",        "pascal.fileKind"};
    // The originals come first in their own order and the user. copies follow. The resource fork
    // gets no copy, and user.charset, which already has the prefix, is not given a second one.
    EXPECT_EQ(FS::UserNames::Listed(names),
              (std::vector<std::string>{"prodos.FileType", "prodos.AuxType", "prodos.ResourceFork",
                                        "com.apple.FinderInfo", "user.charset", "pascal.fileKind",
                                        "user.prodos.FileType", "user.prodos.AuxType",
                                        "user.com.apple.FinderInfo", "user.pascal.fileKind"}));
    // Meant undoes the renaming for the names that Listed copies. user.prodos.ResourceFork has no
    // copy in the list, so it is passed on as asked, and so is a bare "user." with nothing behind
    // it.
    const struct {
        const char* asked;
        const char* meant;
    } cases[] = {{"user.prodos.FileType", "prodos.FileType"},
                 {"user.pascal.fileKind", "pascal.fileKind"},
                 {"user.prodos.ResourceFork", "user.prodos.ResourceFork"},
                 {"user.charset", "user.charset"},
                 {"prodos.AuxType", "prodos.AuxType"},
                 {"user.", "user."}};
    for (const auto& c : cases)
        EXPECT_EQ(FS::UserNames::Meant(c.asked), c.meant) << c.asked;
}

namespace {

// A writable ProDOS volume passed through whole, counting the questions asked of single
// entries.
class Counting : public FS::Volume {
public:
    explicit Counting(std::unique_ptr<FS::Volume> inner) : _inner(std::move(inner)) {}

    std::string name() const override { return _inner->name(); }
    // Not counted, though it takes a single id, and neither is directory(). A count of zero
    // therefore speaks for lookup, attributeNames and attribute alone.
    FS::NodeInfo info(FS::NodeId id) override { return _inner->info(id); }
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override {
        return _inner->directory(id);
    }
    std::optional<FS::NodeInfo> lookup(FS::NodeId parent, std::string_view name) override {
        ++asked;
        return _inner->lookup(parent, name);
    }
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override { return _inner->open(id); }
    std::vector<std::string> attributeNames(FS::NodeId id) override {
        ++asked;
        return _inner->attributeNames(id);
    }
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override {
        ++asked;
        return _inner->attribute(id, name, value);
    }
    FS::VolumeStats stats() override { return _inner->stats(); }
    bool writable() const override { return _inner->writable(); }
    FS::NodeInfo create(FS::NodeId parent, std::string_view name, unsigned mode) override {
        return _inner->create(parent, name, mode);
    }
    void unlink(FS::NodeId parent, std::string_view name) override { _inner->unlink(parent, name); }
    void setAttribute(FS::NodeId id, std::string_view name, std::string_view value,
                      int flags) override {
        _inner->setAttribute(id, name, value, flags);
    }
    void removeAttribute(FS::NodeId id, std::string_view name) override {
        _inner->removeAttribute(id, name);
    }

    // Public so that the test can read it through a reference after the view has taken over the
    // object.
    unsigned asked = 0;

private:
    std::unique_ptr<FS::Volume> _inner;
};

// Fetches a new listing on each call, so a change made just before must show up. The names are
// sorted so that the tests do not depend on the order in which the volume lists them.
std::vector<std::string> listed(FS::Volume& view) {
    std::vector<std::string> out;
    const std::shared_ptr<const FS::Directory> listing = view.directory(FS::kRootId);
    for (const FS::DirectoryEntry& e : listing->entries())
        out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// Over a volume that can change, the view lists from what the volume's listing decoded (no
// question per entry, each of which would find the entry again), and every change of types or
// forks, made through the view or by a write, shows in the next listing.
TEST(FSNapsView, AWritableListingNeedsNoQuestionPerEntry) {
    Tools::ProDOSBuilder b("Naps", 1600);
    b.addFile("Text", std::vector<uint8_t>{'t'}).fileType = 0x04;
    Tools::ProDOSFile& forked = b.addFile("Forked", std::vector<uint8_t>{'f'});
    forked.fileType = 0xB3;
    forked.auxType = 0xDB07;
    forked.resource = std::vector<uint8_t>(100, 'r');
    b.addDirectory("Dir");
    for (int i = 0; i < 40; ++i)
        b.addFile("F" + std::to_string(i), std::vector<uint8_t>{'x'});
    auto device = testsupport::MemoryDevice::Make(b.build(), false);
    auto counting =
        std::make_unique<Counting>(std::make_unique<ProDOS::ProDOSWritableVolume>(device));
    // Taken before the move: the unique_ptr changes hands but the object stays at its address, so
    // the reference still reaches the counter.
    Counting& inner = *counting;
    FS::NapsView view(std::move(counting));

    std::vector<std::string> names = listed(view);
    // 43 entries were added, and Forked is listed twice, once for each fork: Dir, Text, 40 small
    // files and two halves make 44.
    EXPECT_EQ(names.size(), 44u);
    // Sorted, Dir is at 0 and F0 to F39 fill 1 to 40, because digits sort before the o of Forked.
    // That leaves the last three names from index 41. A suffix is the file type and then the
    // auxiliary type: B3 and DB07 give #b3db07.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 41, names.end()),
              (std::vector<std::string>{"Forked#b3db07", "Forked#b3db07r", "Text#040000"}));
    EXPECT_EQ(names.front(), "Dir");
    // Has to stand before the first view.lookup, which is itself a question about one entry.
    EXPECT_EQ(inner.asked, 0u);

    // Lists again but drops Dir and the names that begin with F, which takes out Forked along with
    // the forty small files. What remains is Text and, later, Half.
    const auto last = [&] {
        const std::vector<std::string> all = listed(view);
        std::vector<std::string> out;
        for (const std::string& n : all)
            if (n.rfind("F", 0) != 0 && n != "Dir")
                out.push_back(n);
        return out;
    };
    // The id is used after the type change has renamed the entry to Text#060000: it stands for the
    // file, not for the name it was found by.
    const FS::NodeId text = view.lookup(FS::kRootId, "Text#040000")->id;
    view.setAttribute(text, "prodos.FileType", "\x06", 0);
    EXPECT_EQ(last(), (std::vector<std::string>{"Text#060000"}));
    // A name ending in r stands for the resource fork, so creating it adds a fork to the existing
    // Text file, and unlinking it takes away just that fork. The attribute calls below go through
    // the same two states by the other route.
    view.create(FS::kRootId, "Text#060000r", 0644);
    EXPECT_EQ(last(), (std::vector<std::string>{"Text#060000", "Text#060000r"}));
    view.unlink(FS::kRootId, "Text#060000r");
    EXPECT_EQ(last(), (std::vector<std::string>{"Text#060000"}));
    view.setAttribute(text, "prodos.ResourceFork", "abc", 0);
    EXPECT_EQ(last(), (std::vector<std::string>{"Text#060000", "Text#060000r"}));
    view.removeAttribute(text, "prodos.ResourceFork");
    EXPECT_EQ(last(), (std::vector<std::string>{"Text#060000"}));
    view.unlink(FS::kRootId, "Forked#b3db07");
    view.unlink(FS::kRootId, "Text#060000");

    // A file made from its resource fork: its data half is listed once something is written
    // to it (through its plain name, which finds it meanwhile).
    view.create(FS::kRootId, "Half#c20002r", 0644);
    EXPECT_EQ(last(), (std::vector<std::string>{"Half#c20002r"}));
    const std::optional<FS::NodeInfo> plain = view.lookup(FS::kRootId, "Half");
    ASSERT_TRUE(plain);
    // The opened file is a temporary, so it is destroyed at the end of this statement, before the
    // next listing is taken.
    view.open(plain->id)->write(0, "data", 4);
    EXPECT_EQ(last(), (std::vector<std::string>{"Half#c20002", "Half#c20002r"}));
    // After all the changes above, the check of the device's ProDOS structures must report
    // nothing.
    EXPECT_EQ(testsupport::prodosFindings(*device), "");
}
