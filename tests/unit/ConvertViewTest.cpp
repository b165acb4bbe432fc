// The converting view over real volumes: names, sizes, contents and attributes of converted
// files, raw files where a conversion fails, and the real programs of the shared images.
#include "FS/ConvertView.h"
#include "Convert/PngImage.h"
#include "DOS/DOSVolume.h"
#include "Device/BlockDevice.h"
#include "Pascal/PascalVolume.h"
#include "Pascal/VolumeEntry.h"
#include "Pellix/Exception.h"
#include "ProDOS/ProDOSVolume.h"
#include "support/MemoryDevice.h"
#include "support/TestData.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string readAll(FS::Volume& volume, FS::NodeId id) {
    const std::unique_ptr<FS::OpenFile> file = volume.open(id);
    FS::ReadResult result;
    file->read(0, size_t(file->size()) + 1, result);
    return result.bytes();
}

std::optional<std::string> attributeOf(FS::Volume& volume, FS::NodeId id, const char* name) {
    std::string value;
    if (!volume.attribute(id, name, &value))
        return std::nullopt;
    return value;
}

// Every file of the root, by the name listed: what it reads as.
std::map<std::string, FS::NodeId> rootFiles(FS::Volume& volume) {
    std::map<std::string, FS::NodeId> out;
    for (const FS::DirectoryEntry& e : volume.directory(FS::kRootId)->entries())
        out[e.name] = e.id;
    return out;
}

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// "10 HOME" saved from $0801.
const std::string kHome = std::string("\x07\x08\x0A\x00\x97\x00\x00\x00", 8);

std::unique_ptr<FS::ConvertView> viewOf(Tools::ProDOSBuilder& b, uint64_t cacheBytes) {
    auto device = testsupport::MemoryDevice::Make(b.build());
    return std::make_unique<FS::ConvertView>(std::make_unique<ProDOS::ProDOSVolume>(device),
                                             Convert::Converters::Settings{}, cacheBytes);
}

} // namespace

TEST(ConvertView, ConvertedFilesTheirNamesSizesAndAttributes) {
    Tools::ProDOSBuilder b("Convert", 280);
    auto& hello = b.addFile("HELLO", bytes(kHome));
    hello.fileType = 0xFC;
    hello.auxType = 0x0801;
    // A file that already has the converted name: the later one gets ~2.
    b.addFile("HELLO.bas", bytes("raw")).auxType = 0x0300;
    // A second line whose link leads back to the first.
    const std::string backward("\x07\x08\x0A\x00\x97\x00\x01\x08\x14\x00\x97\x00\x00\x00", 14);
    auto& bad = b.addFile("BAD", bytes(backward));
    bad.fileType = 0xFC;
    auto& picture = b.addFile("PIC", std::vector<uint8_t>(8192, 0));
    picture.fileType = 0x08;
    auto& cut = b.addFile("CUT", std::vector<uint8_t>(100, 0));
    cut.fileType = 0x08;
    b.addFile("NOTES", bytes("one\rtwo\r")).fileType = 0x04;
    b.addFile("Dir/INNER", bytes(kHome)).fileType = 0xFC;
    b.addFile("BIN", bytes("\x60"));
    const std::unique_ptr<FS::ConvertView> view = viewOf(b, FS::ConvertView::kCacheBytes);

    std::map<std::string, FS::NodeId> files = rootFiles(*view);
    std::vector<std::string> names;
    for (const auto& [name, id] : files)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"BAD.bas", "BIN", "CUT.png", "Dir", "HELLO.bas",
                                               "HELLO.bas~2", "NOTES.txt", "PIC.png"}));

    // The size at stat is the conversion's, and the read gives it whole.
    const struct {
        const char* name;
        std::string contents; // empty: checked below
    } converted[] = {{"HELLO.bas", "10  HOME \n"}, {"NOTES.txt", "one\ntwo\n"}, {"PIC.png", ""}};
    for (const auto& c : converted) {
        SCOPED_TRACE(c.name);
        const FS::NodeId id = files.at(c.name);
        const std::string read = readAll(*view, id);
        EXPECT_EQ(view->info(id).size, read.size());
        if (!c.contents.empty()) {
            EXPECT_EQ(read, c.contents);
        }
        EXPECT_EQ(attributeOf(*view, id, FS::ConvertView::kError), std::nullopt);
        const std::vector<std::string> listed = view->attributeNames(id);
        EXPECT_NE(std::find(listed.begin(), listed.end(), FS::ConvertView::kOriginal),
                  listed.end());
        EXPECT_EQ(std::find(listed.begin(), listed.end(), "user.charset"), listed.end());
    }
    EXPECT_EQ(attributeOf(*view, files.at("HELLO.bas"), FS::ConvertView::kOriginal),
              "Applesoft BASIC program ($FC/$0801)");
    EXPECT_EQ(attributeOf(*view, files.at("HELLO.bas"), "prodos.FileType"), "\xFC");
    EXPECT_EQ(attributeOf(*view, files.at("PIC.png"), FS::ConvertView::kMimeType), "image/png");
    const Convert::PngImage png = Convert::PngImage::Decoded(readAll(*view, files.at("PIC.png")));
    EXPECT_EQ(png.width(), 280u);
    EXPECT_EQ(png.at(0, 0), (Convert::Rgb{0, 0, 0}));
    EXPECT_EQ(readAll(*view, view->lookup(files.at("Dir"), "INNER.bas")->id), "10  HOME \n");

    // Damage: the raw bytes, their size, and the reason.
    const struct {
        const char* name;
        std::string raw;
        const char* reason;
    } failed[] = {{"BAD.bas", backward, "points backwards"},
                  {"CUT.png", std::string(100, '\0'), "100 bytes"}};
    for (const auto& c : failed) {
        SCOPED_TRACE(c.name);
        const FS::NodeId id = files.at(c.name);
        EXPECT_EQ(view->info(id).size, c.raw.size());
        EXPECT_EQ(readAll(*view, id), c.raw);
        const std::optional<std::string> reason = attributeOf(*view, id, FS::ConvertView::kError);
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
    for (const char* raw : {"HELLO.bas~2", "BIN"}) {
        EXPECT_EQ(attributeOf(*view, files.at(raw), FS::ConvertView::kOriginal), std::nullopt);
        EXPECT_EQ(view->info(files.at(raw)).size, raw == std::string("BIN") ? 1u : 3u);
    }
    EXPECT_THROW(view->unlink(FS::kRootId, "BIN"), Pellix::POSIXException);
    EXPECT_TRUE(view->stats().readOnly);
}

namespace {

// A volume passed through whole but for the file `id`, which the disk cannot give.
class Unreadable : public FS::Volume {
public:
    Unreadable(std::unique_ptr<FS::Volume> inner, FS::NodeId id)
        : _inner(std::move(inner)), _id(id) {}
    std::string name() const override { return _inner->name(); }
    FS::NodeInfo info(FS::NodeId id) override { return _inner->info(id); }
    std::shared_ptr<const FS::Directory> directory(FS::NodeId id) override {
        return _inner->directory(id);
    }
    std::unique_ptr<FS::OpenFile> open(FS::NodeId id) override {
        if (id == _id)
            throw Pellix::POSIXException("Unreadable: the disk cannot give it", EIO);
        return _inner->open(id);
    }
    std::vector<std::string> attributeNames(FS::NodeId id) override {
        return _inner->attributeNames(id);
    }
    std::optional<uint64_t> attribute(FS::NodeId id, std::string_view name,
                                      std::string* value) override {
        return _inner->attribute(id, name, value);
    }
    FS::VolumeStats stats() override { return _inner->stats(); }

private:
    std::unique_ptr<FS::Volume> _inner;
    FS::NodeId _id;
};

} // namespace

// A file the disk cannot give keeps its stat, says why it is not converted, and fails to read
// as it does on the plain mount.
TEST(ConvertView, AnUnreadableFileIsShownAsThePlainMountShowsIt) {
    Tools::ProDOSBuilder b("Unreadable", 280);
    b.addFile("HELLO", bytes(kHome)).fileType = 0xFC;
    auto inner = std::make_unique<ProDOS::ProDOSVolume>(testsupport::MemoryDevice::Make(b.build()));
    const FS::NodeId id = inner->lookup(FS::kRootId, "HELLO")->id;
    FS::ConvertView view(std::make_unique<Unreadable>(std::move(inner), id), {});
    ASSERT_EQ(view.lookup(FS::kRootId, "HELLO.bas")->size, kHome.size());
    const std::optional<std::string> reason = attributeOf(view, id, FS::ConvertView::kError);
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("unreadable (Unreadable: the disk cannot give it)"), std::string::npos);
    try {
        view.open(id);
        ADD_FAILURE() << "opened";
    } catch (const Pellix::POSIXException& e) {
        EXPECT_EQ(e.error(), EIO);
    }
}

// The cache keeps what fits in its bound and makes again what it dropped, with the same result.
TEST(ConvertView, TheCacheStaysWithinItsBound) {
    Tools::ProDOSBuilder b("Cache", 280);
    for (int i = 0; i < 8; ++i)
        b.addFile("T" + std::to_string(i), bytes(std::string(2000, char('a' + i)))).fileType = 0x04;
    constexpr uint64_t kBound = 5000;
    const std::unique_ptr<FS::ConvertView> view = viewOf(b, kBound);
    const std::map<std::string, FS::NodeId> files = rootFiles(*view);
    for (int round = 0; round < 2; ++round)
        for (const auto& [name, id] : files) {
            EXPECT_EQ(readAll(*view, id), std::string(2000, name[1] - '0' + 'a')) << name;
            EXPECT_LE(view->cachedBytes(), kBound);
        }
    EXPECT_GT(view->cachedBytes(), 0u);
}

// The real programs and texts of the shared disks all convert, and the DOS 3.3 master's HELLO
// lists as Applesoft lists it.
TEST(ConvertView, TheSharedDisksProgramsAndTextsConvert) {
    PELLIX_REQUIRE_TESTDATA();
    const struct {
        const char* image;
        unsigned type;
        const char* system;
    } images[] = {
        {"nib/dos33-master.nib", Device::kImageTypeNibble, "dos"},
        {"prodos/dos.master17.po", Device::kImageTypeProDOSOrder, "prodos"},
        {"prodos/simple-dir-test.po", Device::kImageTypeProDOSOrder, "prodos"},
        {"pascal/ac-texts.po", Device::kImageTypeProDOSOrder, "pascal"},
    };
    std::map<std::string, unsigned> extensions;
    for (const auto& image : images) {
        SCOPED_TRACE(image.image);
        auto device = Device::BlockDevice::Open(testsupport::testDataPath(image.image).c_str(),
                                                File::ReadOnly, image.type);
        std::unique_ptr<FS::Volume> volume;
        if (image.system == std::string("dos"))
            volume = std::make_unique<DOS::DOSVolume>(device, time_t(0));
        else if (image.system == std::string("prodos"))
            volume = std::make_unique<ProDOS::ProDOSVolume>(device);
        else
            volume = std::make_unique<Pascal::PascalVolume>(Pascal::VolumeEntry::Open(device));
        FS::ConvertView view(std::move(volume), {});
        std::vector<FS::NodeId> directories{FS::kRootId};
        while (!directories.empty()) {
            const FS::NodeId at = directories.back();
            directories.pop_back();
            for (const FS::DirectoryEntry& e : view.directory(at)->entries()) {
                if (e.kind == FS::NodeKind::Directory) {
                    directories.push_back(e.id);
                    continue;
                }
                if (!attributeOf(view, e.id, FS::ConvertView::kOriginal))
                    continue;
                EXPECT_EQ(attributeOf(view, e.id, FS::ConvertView::kError), std::nullopt) << e.name;
                EXPECT_EQ(view.info(e.id).size, readAll(view, e.id).size());
                ++extensions[e.name.substr(e.name.rfind('.') + 1)];
            }
        }
        if (image.system == std::string("dos")) {
            const std::string hello = readAll(view, view.lookup(FS::kRootId, "HELLO.bas")->id);
            EXPECT_EQ(hello.substr(0, 55),
                      "10  REM   -- DOS 3.3 HELLO\n20  REM  \n30  TEXT : PRINT \n");
        }
    }
    EXPECT_GE(extensions["bas"], 10u);
    EXPECT_GE(extensions["int"], 5u);
    EXPECT_GE(extensions["txt"], 5u);
}
