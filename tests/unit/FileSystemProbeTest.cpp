// What the probe says of every shared real image and of small made ones, and the one line each
// daemon prints for an image it does not serve.
#include "Device/FileSystemProbe.h"
#include "DOS/Disk.h"
#include "Device/BlockDevice.h"
#include "Device/FileSignature.h"
#include "Device/SectorSwapDevice.h"
#include "Device/VolumeChooser.h"
#include "support/Compression.h"
#include "support/DiskFixtures.h"
#include "support/MemoryDevice.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"
#include "tools/lib/ProDOSBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using Device::FileKind;
using Device::FileSystem;
using Device::FileSystemFinding;
using Device::FileSystemProbe;
using Device::SectorOrder;
using Device::VolumeChooser;
using testsupport::MemoryDevice;

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::gzipOf;

// prodos/extended.do gives extended.do. A path without a slash comes back whole.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Turns findings into one comparable string, such as "ProDOS,DOS 3.3", in the order the probe
// returned them. A swapped volume carries a mark, so comparing with a plain name also demands that
// the volume was found in the order the container gave. No findings give "-", not an empty string.
std::string kinds(const std::vector<FileSystemFinding>& findings) {
    std::string s;
    for (const FileSystemFinding& f : findings) {
        if (!s.empty())
            s += ",";
        s += FileSystemProbe::Name(f.fs);
        if (f.order == SectorOrder::Swapped)
            s += "(swapped)";
    }
    return s.empty() ? "-" : s;
}

// Runs the whole choice for one daemon and keeps just its refusal line, which is empty when the
// image is served. Without a path the chooser gets the device and the name alone, so it cannot go
// back to the file's first bytes or length.
std::string refusal(const std::shared_ptr<Device::BlockDevice>& device, const char* program,
                    const std::string& name, const char* path = nullptr) {
    return VolumeChooser::Choose(device, program, name, VolumeChooser::ServedBy(program), 0, path)
        .refusal;
}

// Picks the container from the path and opens it for reading only, so the shared images are not
// changed by a test run.
std::shared_ptr<Device::BlockDevice> openImage(const std::string& path) {
    return Device::BlockDevice::Open(path.c_str(), File::ReadOnly,
                                     Device::BlockDevice::ImageType(path.c_str(), 0));
}

// ---- The shared real images ----

// What the manifest's "other" images and the hybrids hold beyond what its `fs` field says.
const std::map<std::string, std::string> kOtherImages = {
    {"other/Installer_Disk_1.image", "HFS"},
    {"other/MultiPart.hdv", "Apple partition map"},
    {"other/cpm-users.po", "CP/M"},
    // The DOS MASTER distribution disk: tracks 17 to 21 are a DOS 3.3 volume inside ProDOS.
    {"prodos/dos.master17.po", "ProDOS,DOS 3.3"},
    // ProDOS volumes holding DOS 3.3 volumes at their end.
    {"prodos/dm-140x1.po", "DOS.MASTER volume,ProDOS"},
    {"prodos/dm-140x5.dc", "DOS.MASTER volume,ProDOS"},
    {"prodos/dm-200x3.dvx", "DOS.MASTER volume,ProDOS"},
};

// Maps the manifest's fs words to the names the probe prints. The table of other images is
// searched first, so an image listed there, such as the hybrid dos.master17.po, does not get its
// expectation from here.
const std::map<std::string, std::string> kManifestFs = {
    {"prodos", "ProDOS"}, {"pascal", "Apple Pascal"}, {"dos33", "DOS 3.3"}};

TEST(FileSystemProbeTestData, EveryImageOfTheManifestIsWhatItSays) {
    PELLIX_REQUIRE_TESTDATA();
    for (const testsupport::Json& e : testsupport::manifest().items()) {
        const std::string image = e["image"].asString();
        const std::string container = e["container"].asString();
        const std::string path = testsupport::testDataPath(image);
        SCOPED_TRACE(image);
        if (container == "nib" || container == "woz") {
            // Captures of the disk's bits: named by their first bytes and length, then decoded.
            Device::FileIdentity id = Device::FileSignature::Identify(path.c_str());
            FileKind want =
                container == "woz"
                    ? (e["woz_version"].asString() == "WOZ1" ? FileKind::WOZ1 : FileKind::WOZ2)
                    : (image.ends_with(".nb2") ? FileKind::Nibble62 : FileKind::Nibble);
            EXPECT_EQ(id.kind, want);
        }
        if (!e["expect_open"].asBool())
            continue;
        std::shared_ptr<Device::BlockDevice> device;
        try {
            device = openImage(path);
        } catch (const std::exception& x) {
            // A capture its decoder refuses (a 13-sector disk) keeps the decoder's message.
            if (container == "nib" || container == "woz")
                continue;
            ADD_FAILURE() << x.what();
            continue;
        }
        ASSERT_TRUE(device);
        std::vector<FileSystemFinding> findings = FileSystemProbe::Probe(*device);
        std::string want;
        if (auto other = kOtherImages.find(image); other != kOtherImages.end())
            want = other->second;
        else if (auto fs = kManifestFs.find(e["fs"].asString()); fs != kManifestFs.end())
            want = fs->second;
        if (e.has("dos_volumes")) {
            // A disk of several DOS volumes: its layout, and the first volume where a single
            // volume's VTOC would lie, beside the ProDOS volume holding them. 32-sector tracks
            // lie in a straight line in the file: a DOS-order container presents them through
            // the skew.
            const std::string layout = e["dos_volumes"][0]["dos_layout"].asString();
            if (layout == "split")
                want = "OzDOS disk";
            else if (layout == "dos.master")
                want = "DOS.MASTER volume," + want + ",DOS 3.3";
            else
                want = std::string("UniDOS/AmDOS disk,DOS 3.3") +
                       (container == "do" ? "(swapped)" : "");
        }
        ASSERT_FALSE(want.empty()) << "an image of a kind this test does not know yet";
        EXPECT_EQ(kinds(findings), want);
        for (const FileSystemFinding& f : findings) {
            EXPECT_EQ(f.damage, "");
            if (f.fs == FileSystem::ProDOS || f.fs == FileSystem::Pascal) {
                EXPECT_EQ(f.volumeName, e["volume"].asString());
                EXPECT_EQ(f.blocks, uint64_t(e["total_blocks"].asInt()));
            }
            if (f.fs == FileSystem::DOS33 && e.has("dos_volume_number")) {
                EXPECT_EQ(f.volumeNumber, unsigned(e["dos_volume_number"].asInt()));
            }
        }
    }
}

// One shared image with the exact line expected from each of the three daemons. An empty line does
// double duty: it expects no refusal and, through the check in the test, a device to serve.
struct RealCase {
    const char* image;
    // What pellix, pellix_pascal and pellix_dos print; "" where the daemon serves the image.
    const char* prodos;
    const char* pascal;
    const char* dos;
};

const RealCase kRealCases[] = {
    {"prodos/simple-dir-test.po", "",
     "pellix_pascal: simple-dir-test.po holds a ProDOS volume, not Apple Pascal: mount it with "
     "pellix",
     "pellix_dos: simple-dir-test.po holds a ProDOS volume, not DOS 3.3: mount it with pellix"},
    {"prodos/extended.do", "",
     "pellix_pascal: extended.do holds a ProDOS volume, not Apple Pascal: mount it with pellix",
     "pellix_dos: extended.do holds a ProDOS volume, not DOS 3.3: mount it with pellix"},
    {"prodos/dm-140x5.dc", "",
     "pellix_pascal: dm-140x5.dc holds a DOS.MASTER volume with no Apple Pascal volume in its 6 "
     "partitions (1: ProDOS, 2: DOS 3.3, 3: DOS 3.3, 4: DOS 3.3, 5: DOS 3.3, 6: DOS 3.3): list "
     "them with pellix --list dm-140x5.dc",
     ""},
    {"prodos/dos.master17.po", "",
     "pellix_pascal: dos.master17.po holds a ProDOS volume and a DOS 3.3 volume, not Apple "
     "Pascal: mount it with pellix or pellix_dos",
     ""},
    {"pascal/Apple_Pascal1.do",
     "pellix: Apple_Pascal1.do holds an Apple Pascal volume, not ProDOS: mount it with "
     "pellix_pascal",
     "",
     "pellix_dos: Apple_Pascal1.do holds an Apple Pascal volume, not DOS 3.3: mount it with "
     "pellix_pascal"},
    {"pascal/Apple_Pascal1.2mg",
     "pellix: Apple_Pascal1.2mg holds an Apple Pascal volume, not ProDOS: mount it with "
     "pellix_pascal",
     "",
     "pellix_dos: Apple_Pascal1.2mg holds an Apple Pascal volume, not DOS 3.3: mount it with "
     "pellix_pascal"},
    {"other/new-init.do",
     "pellix: new-init.do holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos",
     "pellix_pascal: new-init.do holds a DOS 3.3 volume, not Apple Pascal: mount it with "
     "pellix_dos",
     ""},
    {"other/dos33-disk.2mg",
     "pellix: dos33-disk.2mg holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos",
     "pellix_pascal: dos33-disk.2mg holds a DOS 3.3 volume, not Apple Pascal: mount it with "
     "pellix_dos",
     ""},
    {"sdk/SIMPLE.DOS.SDK",
     "pellix: SIMPLE.DOS.SDK holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos",
     "pellix_pascal: SIMPLE.DOS.SDK holds a DOS 3.3 volume, not Apple Pascal: mount it with "
     "pellix_dos",
     ""},
    {"nib/dos33-master.nb2",
     "pellix: dos33-master.nb2 holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos",
     "pellix_pascal: dos33-master.nb2 holds a DOS 3.3 volume, not Apple Pascal: mount it with "
     "pellix_dos",
     ""},
    {"woz/dos33master_1.woz",
     "pellix: dos33master_1.woz holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos",
     "pellix_pascal: dos33master_1.woz holds a DOS 3.3 volume, not Apple Pascal: mount it with "
     "pellix_dos",
     ""},
    {"other/Installer_Disk_1.image",
     "pellix: Installer_Disk_1.image holds an HFS volume, not ProDOS: no program of this "
     "package reads HFS",
     "pellix_pascal: Installer_Disk_1.image holds an HFS volume, not Apple Pascal: no program "
     "of this package reads HFS",
     "pellix_dos: Installer_Disk_1.image holds an HFS volume, not DOS 3.3: no program of this "
     "package reads HFS"},
    {"other/cpm-users.po",
     "pellix: cpm-users.po holds a CP/M volume, not ProDOS: no program of this package reads "
     "CP/M",
     "pellix_pascal: cpm-users.po holds a CP/M volume, not Apple Pascal: no program of this "
     "package reads CP/M",
     "pellix_dos: cpm-users.po holds a CP/M volume, not DOS 3.3: no program of this package "
     "reads CP/M"},
    {"other/MultiPart.hdv", "",
     "pellix_pascal: MultiPart.hdv holds an Apple partition map with no Apple Pascal volume in "
     "its 8 partitions (1: ProDOS, 2: HFS, 3: -, 4: DOS 3.3, 5: DOS 3.3, 6: DOS 3.3, 7: DOS 3.3, "
     "8: DOS 3.3): list them with pellix --list MultiPart.hdv",
     ""},
};

TEST(FileSystemProbeTestData, EachDaemonServesOrRefusesWithOneLine) {
    PELLIX_REQUIRE_TESTDATA();
    for (const RealCase& c : kRealCases) {
        SCOPED_TRACE(c.image);
        const std::string path = testsupport::testDataPath(c.image);
        auto device = openImage(path);
        ASSERT_TRUE(device);
        const std::string name = baseName(c.image);
        // lines and programs run in parallel: index 0 is pellix, 1 is pellix_pascal and 2 is
        // pellix_dos. Both must keep the same order.
        const char* lines[] = {c.prodos, c.pascal, c.dos};
        const char* programs[] = {"pellix", "pellix_pascal", "pellix_dos"};
        for (int i = 0; i < 3; ++i) {
            Device::VolumeChoice choice = VolumeChooser::Choose(
                device, programs[i], name, VolumeChooser::ServedBy(programs[i]), 0, path.c_str());
            EXPECT_EQ(choice.refusal, lines[i]) << programs[i];
            // Ties the two results together: a device is handed out exactly when the expected line
            // is empty, so a refusal cannot come with a device, nor a missing device without a
            // reason.
            EXPECT_EQ(choice.device != nullptr, *lines[i] == 0) << programs[i];
        }
    }
}

// A capture that its own container refused is damaged and keeps that container's message; one
// that went to another container (named .po, say) is named, with the option that decodes it.
TEST(FileSystemProbeTestData, CapturesAreNamedWhenAnotherContainerRefusedThem) {
    PELLIX_REQUIRE_TESTDATA();
    const struct {
        const char* image;
        // The image type of the capture's own container. Passing it to RefuseFile must give an
        // empty line, while passing the ProDOS-order type for the same file gives the line in the
        // table.
        unsigned own;
        const char* line;
    } cases[] = {
        {"nib/dos33-master.nib", Device::kImageTypeNibble,
         "pellix: dos33-master.nib is a nibble image (.nib): mount it with --format=nib"},
        {"nib/dos33-master.nb2", Device::kImageTypeNibble,
         "pellix: dos33-master.nb2 is a nibble image (.nb2): mount it with --format=nib"},
        {"woz/dos33master_1.woz", Device::kImageTypeWOZ,
         "pellix: dos33master_1.woz is a WOZ image (version 1): mount it with --format=woz"},
        {"woz/dos33master_2.woz", Device::kImageTypeWOZ,
         "pellix: dos33master_2.woz is a WOZ image (version 2): mount it with --format=woz"},
    };
    for (const auto& c : cases) {
        std::string path = testsupport::testDataPath(c.image);
        EXPECT_EQ(VolumeChooser::RefuseFile("pellix", baseName(c.image), path.c_str(),
                                            Device::kImageTypeProDOSOrder),
                  c.line);
        EXPECT_EQ(VolumeChooser::RefuseFile("pellix", baseName(c.image), path.c_str(), c.own), "");
    }
}

// ---- Made images ----

Bytes prodosVolume(const std::string& name, unsigned blocks) {
    // Gives the volume a small file, a subdirectory and a file inside it. The 3000 bytes of NOTES
    // need six 512-byte blocks, so it is more than a one-block file, unlike README with its six
    // bytes.
    Tools::ProDOSBuilder b(name, blocks);
    b.addFile("README", "Hello\r").fileType = 0x04;
    b.addDirectory("DOCS");
    b.addFile("DOCS/NOTES", std::string(3000, 'x'));
    return b.build();
}

// The same idea for Apple Pascal: a text file and a 700-byte file, which fills one 512-byte block
// and part of a second.
Bytes pascalVolume(const std::string& name, unsigned blocks) {
    Tools::PascalBuilder b(name, blocks);
    b.addText("NOTES.TEXT", "one\ntwo\n");
    b.addFile("CODE", 2, std::string(700, 'c'));
    return b.build();
}

Bytes hybrid() {
    // ProDOS from track 0 and DOS 3.3 from its VTOC on: the DOS structures of tracks 17 and 18
    // laid over the ProDOS volume's free upper half.
    Bytes dos = Tools::ProDOSBuilder::DOSOrder(prodosVolume("HYBRID", 280));
    Bytes catalog = testsupport::dos33Disk();
    // A track is 16 sectors of 256 bytes, 4096 in all, and lies in one piece only in DOS order.
    // That is why the ProDOS volume is converted before the copy and converted back after it. The
    // end of the range is exclusive: 17 to 19 copies tracks 17 and 18.
    std::copy(catalog.begin() + 17 * 4096, catalog.begin() + 19 * 4096, dos.begin() + 17 * 4096);
    return Tools::ProDOSBuilder::ProDOSOrder(dos);
}

// Builds an empty DOS 3.3 disk of 50 tracks with 32 sectors each: 50 * 32 * 256 is 409600 bytes,
// the same as 800 blocks of 512. Just the VTOC and the catalog chain are filled in; the rest stays
// zero.
Bytes dos400K() {
    Bytes b(800 * 512);
    // Sectors follow each other without interleave: track 17, sector 0 starts at (17 * 32 + 0) *
    // 256 = 139264. The pointer stays valid because b is not resized after this.
    auto sector = [&](unsigned t, unsigned s) { return &b[(t * 32 + s) * 256]; };
    uint8_t* v = sector(17, 0);
    // Bytes 1 and 2 point to the first catalog sector, track 17, sector 31, which is where the
    // loop below starts. The two must agree, or the chain would begin at an unlinked sector.
    v[1] = 17;
    v[2] = 31;
    v[3] = 3;
    v[6] = 1;
    v[0x27] = 122;
    // The geometry the VTOC claims, 50 tracks of 32 sectors, has to match the size of the buffer
    // and the arithmetic in sector().
    v[0x34] = 50;
    v[0x35] = 32;
    v[0x37] = 1;
    // Links each catalog sector to the one below it: 31 points to 30, and so on down to 2, which
    // points to 1. Sector 1 gets track 0 and sector 0, which ends the chain.
    for (unsigned s = 31; s >= 1; --s) {
        sector(17, s)[1] = s > 1 ? 17 : 0;
        sector(17, s)[2] = static_cast<uint8_t>(s - 1);
    }
    return b;
}

// A linear congruential generator with a fixed seed, so the noise is the same on each run and a
// failure can be repeated. The unsigned arithmetic wraps at 32 bits by definition. Bits 16 to 23
// are used because the low bits of such a generator repeat after short periods.
Bytes pseudoRandom(size_t size, uint32_t seed) {
    Bytes b(size);
    for (uint8_t& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// Takes the image by value, so the change is made to its own copy. This lets a case build a volume
// and damage it in a single expression.
Bytes changed(Bytes b, const std::function<void(Bytes&)>& change) {
    change(b);
    return b;
}

// What the probe must report for one volume. The volume name is compared in the form the probe
// shows it, and it is empty for the DOS 3.3 and CP/M cases.
struct Expected {
    FileSystem fs;
    SectorOrder order;
    const char* volume;
    // Compared with whether the finding has any damage text at all; the wording of that text is
    // not checked.
    bool damaged;
};

struct MadeCase {
    const char* what;
    // A function, not the bytes, so building the table stays cheap and each image, among them one
    // of nearly 32 MB, is made only when a test asks for it.
    std::function<Bytes()> make;
    // In the order in which the probe must return them: for the hybrid, ProDOS comes before DOS
    // 3.3. An empty list means that nothing may be found.
    std::vector<Expected> findings;
    // pellix, pellix_pascal, pellix_dos for an image named "d"; "" where served.
    const char* prodos;
    const char* pascal;
    const char* dos;
};

constexpr SectorOrder kAs = SectorOrder::AsOpened;
constexpr SectorOrder kSwapped = SectorOrder::Swapped;

// Indexed by program in the order pellix, pellix_pascal, pellix_dos.
const char* const kNoVolume[] = {"pellix: d holds no volume this program can read",
                                 "pellix_pascal: d holds no volume this program can read",
                                 "pellix_dos: d holds no volume this program can read"};

// In this array and the next two, the program that serves the volume has no entry, so index 1 is
// not the same program in each: here it is pellix_dos, in kPascalOthers also pellix_dos, but in
// kDOSOthers pellix_pascal.
const char* const kProDOSOthers[] = {
    "pellix_pascal: d holds a ProDOS volume, not Apple Pascal: mount it with pellix",
    "pellix_dos: d holds a ProDOS volume, not DOS 3.3: mount it with pellix"};
const char* const kPascalOthers[] = {
    "pellix: d holds an Apple Pascal volume, not ProDOS: mount it with pellix_pascal",
    "pellix_dos: d holds an Apple Pascal volume, not DOS 3.3: mount it with pellix_pascal"};
const char* const kDOSOthers[] = {
    "pellix: d holds a DOS 3.3 volume, not ProDOS: mount it with pellix_dos",
    "pellix_pascal: d holds a DOS 3.3 volume, not Apple Pascal: mount it with pellix_dos"};

std::vector<MadeCase> madeCases() {
    return {
        {"ProDOS 140K",
         [] { return prodosVolume("HELLO.WORLD", 280); },
         {{FileSystem::ProDOS, kAs, "HELLO.WORLD", false}},
         "",
         kProDOSOthers[0],
         kProDOSOthers[1]},
        {"ProDOS 800K",
         [] { return prodosVolume("BIG", 1600); },
         {{FileSystem::ProDOS, kAs, "BIG", false}},
         "",
         kProDOSOthers[0],
         kProDOSOthers[1]},
        {"ProDOS volume in DOS order behind a ProDOS-order container",
         [] { return Tools::ProDOSBuilder::DOSOrder(prodosVolume("SWAPPED", 280)); },
         {{FileSystem::ProDOS, kSwapped, "SWAPPED", false}},
         "",
         kProDOSOthers[0],
         kProDOSOthers[1]},
        {"Apple Pascal",
         [] { return pascalVolume("PAS", 280); },
         {{FileSystem::Pascal, kAs, "PAS", false}},
         kPascalOthers[0],
         "",
         kPascalOthers[1]},
        {"Apple Pascal in the other order",
         [] { return Tools::ProDOSBuilder::DOSOrder(pascalVolume("PAS", 280)); },
         {{FileSystem::Pascal, kSwapped, "PAS", false}},
         kPascalOthers[0],
         "",
         kPascalOthers[1]},
        {"DOS 3.3 as a DOS-order container gives it",
         [] { return Tools::ProDOSBuilder::ProDOSOrder(testsupport::dos33Disk()); },
         {{FileSystem::DOS33, kAs, "", false}},
         kDOSOthers[0],
         kDOSOthers[1],
         ""},
        {"DOS 3.3 in DOS order behind a ProDOS-order container",
         [] { return testsupport::dos33Disk(); },
         {{FileSystem::DOS33, kSwapped, "", false}},
         kDOSOthers[0],
         kDOSOthers[1],
         ""},
        {"DOS 3.3 and ProDOS on one disk",
         hybrid,
         {{FileSystem::ProDOS, kAs, "HYBRID", false}, {FileSystem::DOS33, kAs, "", false}},
         "",
         "pellix_pascal: d holds a ProDOS volume and a DOS 3.3 volume, not Apple Pascal: mount "
         "it with pellix or pellix_dos",
         ""},
        // One catalog sector reads alike in both orders: the order the container gave stands.
        {"DOS 3.3 with a catalog of one sector",
         [] {
             Bytes d = testsupport::dos33Disk();
             testsupport::dosSector(d, 17, 15)[1] = 0;
             return Tools::ProDOSBuilder::ProDOSOrder(d);
         },
         {{FileSystem::DOS33, kAs, "", false}},
         kDOSOthers[0],
         kDOSOthers[1],
         ""},
        {"DOS 3.3 whose catalog chain loops",
         [] {
             Bytes d = testsupport::dos33Disk();
             testsupport::dosSector(d, 17, 3)[2] = 15;
             return Tools::ProDOSBuilder::ProDOSOrder(d);
         },
         {{FileSystem::DOS33, kAs, "", true}},
         kDOSOthers[0],
         kDOSOthers[1],
         ""},
        {"DOS 3.3 of 50 tracks of 32 sectors (400K, blocks in a straight line)",
         dos400K,
         {{FileSystem::DOS33, kAs, "", false}},
         kDOSOthers[0],
         kDOSOthers[1],
         ""},
        {"HFS",
         [] { return testsupport::hfsVolume(1600, "Mac Disk"); },
         {{FileSystem::HFS, kAs, "Mac Disk", false}},
         "pellix: d holds an HFS volume, not ProDOS: no program of this package reads HFS",
         "pellix_pascal: d holds an HFS volume, not Apple Pascal: no program of this package "
         "reads HFS",
         "pellix_dos: d holds an HFS volume, not DOS 3.3: no program of this package reads HFS"},
        {"CP/M, freshly formatted",
         [] { return testsupport::cpmDisk(0); },
         {{FileSystem::CPM, kAs, "", false}},
         "pellix: d holds a CP/M volume, not ProDOS: no program of this package reads CP/M",
         "pellix_pascal: d holds a CP/M volume, not Apple Pascal: no program of this package "
         "reads CP/M",
         "pellix_dos: d holds a CP/M volume, not DOS 3.3: no program of this package reads "
         "CP/M"},
        {"CP/M with files",
         [] { return testsupport::cpmDisk(5); },
         {{FileSystem::CPM, kAs, "", false}},
         "pellix: d holds a CP/M volume, not ProDOS: no program of this package reads CP/M",
         "pellix_pascal: d holds a CP/M volume, not Apple Pascal: no program of this package "
         "reads CP/M",
         "pellix_dos: d holds a CP/M volume, not DOS 3.3: no program of this package reads "
         "CP/M"},
        {"CP/M directory track holding text",
         [] {
             return changed(testsupport::cpmDisk(0), [](Bytes& b) {
                 for (size_t i = 3 * 4096; i < 4 * 4096; i += 256)
                     std::memcpy(&b[i], "Hello, world!\r\n", 15);
             });
         },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"zeros, 140K",
         [] { return Bytes(280 * 512); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"zeros, 32M",
         [] { return Bytes(65535u * 512); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"noise, 140K",
         [] { return pseudoRandom(280 * 512, 7); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"noise, 800K",
         [] { return pseudoRandom(1600 * 512, 11); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"ProDOS whose first directory block is junk",
         [] {
             return changed(prodosVolume("JUNK", 280), [](Bytes& b) {
                 Bytes noise = pseudoRandom(512, 3);
                 std::copy(noise.begin(), noise.end(), b.begin() + 1024);
             });
         },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        // A ProDOS name still tells a volume directory whose entry shape is damaged; both gone
        // is too little.
        {"ProDOS header with 40-byte entries",
         [] { return changed(prodosVolume("X", 280), [](Bytes& b) { b[1024 + 4 + 0x1F] = 40; }); },
         {{FileSystem::ProDOS, kAs, "X", true}},
         "",
         kProDOSOthers[0],
         kProDOSOthers[1]},
        {"ProDOS header with 40-byte entries and a control character in its name",
         [] {
             return changed(prodosVolume("X", 280), [](Bytes& b) {
                 b[1024 + 4 + 0x1F] = 40;
                 b[1024 + 4 + 1] = 0x07;
             });
         },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"ProDOS header that has a previous block",
         [] { return changed(prodosVolume("X", 280), [](Bytes& b) { b[1024] = 5; }); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"ProDOS cut short: the volume claims more than the image holds",
         [] {
             Bytes b = prodosVolume("SHORT", 1600);
             b.resize(800 * 512);
             return b;
         },
         {{FileSystem::ProDOS, kAs, "SHORT", true}},
         "",
         kProDOSOthers[0],
         kProDOSOthers[1]},
        {"ProDOS volume name with a control character",
         [] { return changed(prodosVolume("ODD", 280), [](Bytes& b) { b[1024 + 4 + 2] = 0x07; }); },
         {{FileSystem::ProDOS, kAs, "O?D", true}},
         "",
         kProDOSOthers[0],
         kProDOSOthers[1]},
        // Pascal's marks where the Pascal reader refuses the directory: no Pascal volume, and
        // pellix_pascal says why.
        {"Pascal header with an 8-character name",
         [] { return changed(pascalVolume("PAS", 280), [](Bytes& b) { b[1024 + 6] = 8; }); },
         {},
         kNoVolume[0],
         "pellix_pascal: d holds no Apple Pascal volume this program can read: its volume name "
         "is 8 characters long, more than 7",
         kNoVolume[2]},
        // A disk of another system whose block 2 happens to begin like a volume header.
        {"Pascal's marks on a disk of another system",
         [] {
             Bytes b(800 * 512, 0xA5);
             const unsigned char header[] = {0, 0, 0x34, 0x12, 0, 0, 5, 'L', 'I', 'S', 'A', '1'};
             std::memcpy(&b[1024], header, sizeof header);
             return b;
         },
         {},
         kNoVolume[0],
         "pellix_pascal: d holds no Apple Pascal volume this program can read: its directory "
         "ends at block 4660, past the 800 blocks of the image",
         kNoVolume[2]},
        {"Pascal volume of 4 blocks with a file past them",
         [] {
             return changed(pascalVolume("PAS", 280), [](Bytes& b) {
                 b[1024 + 14] = 4;
                 b[1024 + 15] = 0;
             });
         },
         {},
         kNoVolume[0],
         "pellix_pascal: d holds no Apple Pascal volume this program can read: its file entry 1 "
         "(blocks 6 to 10) lies outside the volume or before the entry ahead of it",
         kNoVolume[2]},
        {"Pascal header of a file's kind",
         [] { return changed(pascalVolume("PAS", 280), [](Bytes& b) { b[1024 + 4] = 2; }); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        {"Pascal header whose name holds a control character",
         [] { return changed(pascalVolume("PAS", 280), [](Bytes& b) { b[1024 + 8] = 0x01; }); },
         {},
         kNoVolume[0],
         kNoVolume[1],
         kNoVolume[2]},
        // More files than its directory holds.
        {"Pascal header claiming 78 files",
         [] { return changed(pascalVolume("PAS", 280), [](Bytes& b) { b[1024 + 16] = 78; }); },
         {},
         kNoVolume[0],
         "pellix_pascal: d holds no Apple Pascal volume this program can read: its directory "
         "lists 78 files, more than its 4 blocks hold",
         kNoVolume[2]},
        {"Pascal volume larger than the image",
         [] {
             Bytes b = pascalVolume("LONG", 1600);
             b.resize(280 * 512);
             return b;
         },
         {{FileSystem::Pascal, kAs, "LONG", true}},
         kPascalOthers[0],
         "",
         kPascalOthers[1]},
    };
}

TEST(FileSystemProbeMade, EachImageIsFoundAsWhatItHolds) {
    for (const MadeCase& c : madeCases()) {
        SCOPED_TRACE(c.what);
        // The bytes are handed over as blocks with no container in between, so a volume built in
        // DOS order reaches the probe in the other order.
        auto device = MemoryDevice::Make(c.make());
        std::vector<FileSystemFinding> findings = FileSystemProbe::Probe(*device);
        // Must hold before the loop, which uses one index for both lists.
        ASSERT_EQ(findings.size(), c.findings.size()) << kinds(findings);
        for (size_t i = 0; i < findings.size(); ++i) {
            EXPECT_EQ(findings[i].fs, c.findings[i].fs) << kinds(findings);
            EXPECT_EQ(findings[i].order, c.findings[i].order);
            EXPECT_EQ(findings[i].volumeName, c.findings[i].volume);
            EXPECT_EQ(!findings[i].damage.empty(), c.findings[i].damaged) << findings[i].damage;
        }
        // No path is given, so an image without a volume gets the general line from kNoVolume and
        // nothing is read from a file signature.
        EXPECT_EQ(refusal(device, "pellix", "d"), c.prodos);
        EXPECT_EQ(refusal(device, "pellix_pascal", "d"), c.pascal);
        EXPECT_EQ(refusal(device, "pellix_dos", "d"), c.dos);
    }
}

// A volume found only in the other sector order is served through the reordering view, which
// gives back exactly the volume as it was built.
TEST(FileSystemProbeMade, AVolumeInTheOtherOrderIsServedReordered) {
    Bytes volume = prodosVolume("SWAPPED", 280);
    auto device = MemoryDevice::Make(Tools::ProDOSBuilder::DOSOrder(volume));
    Device::VolumeChoice choice =
        VolumeChooser::Choose(device, "pellix", "game.po", FileSystem::ProDOS);
    ASSERT_TRUE(choice.device);
    EXPECT_EQ(choice.refusal, "");
    // The reordering is announced in the notice and not in the refusal, so the volume is served
    // and the user still learns about it.
    EXPECT_EQ(choice.notice, "pellix: game.po holds its ProDOS volume in the other sector order "
                             "(DOS and ProDOS order swapped): serving it so");
    // Stops the test before the loop, which reads 280 blocks into a buffer of exactly that size.
    ASSERT_EQ(choice.device->blocks(), 280u);
    Bytes served(280 * 512);
    for (unsigned b = 0; b < 280; ++b)
        choice.device->read(b, &served[b * 512]);
    // Byte for byte equality with the volume before DOSOrder shows that the view undoes the
    // conversion in each block, not just in the directory blocks that the probe looked at.
    EXPECT_EQ(served, volume);

    // A DOS 3.3 volume in the other order is given as opened: its reader weighs both orders.
    auto dos = MemoryDevice::Make(testsupport::dos33Disk());
    // Settles first that the probe does see this disk as swapped; otherwise getting the same
    // device back would prove nothing.
    ASSERT_EQ(FileSystemProbe::Probe(*dos)[0].order, SectorOrder::Swapped);
    choice = VolumeChooser::Choose(dos, "pellix_dos", "game.po", FileSystem::DOS33);
    // Compares the pointers, so not even a view that passes blocks through unchanged may be put
    // around the device.
    EXPECT_EQ(choice.device, dos);
    EXPECT_EQ(choice.notice, "");

    // The same volume in its own order is served as it is, without a notice.
    auto straight = MemoryDevice::Make(volume);
    choice = VolumeChooser::Choose(straight, "pellix", "game.po", FileSystem::ProDOS);
    EXPECT_EQ(choice.device, straight);
    EXPECT_EQ(choice.notice, "");
}

// The probe and the DOS reader weigh the two sector orders alike, so the line a daemon prints
// and the volume pellix_dos serves never disagree.
TEST(FileSystemProbeMade, TheDOSReaderFindsTheSameOrder) {
    std::vector<std::pair<std::string, std::shared_ptr<Device::BlockDevice>>> disks;
    // Takes all the made images, including those without a DOS volume; the loop below passes over
    // them when the probe finds none.
    for (const MadeCase& c : madeCases())
        disks.emplace_back(c.what, MemoryDevice::Make(c.make()));
    // The shared DOS 3.3 images join in only when the test data is there, so the test also runs
    // without it.
    if (!testsupport::testDataDir().empty())
        for (const testsupport::Json* e : testsupport::manifestEntries("fs", "dos33")) {
            std::string path = testsupport::testDataPath((*e)["image"].asString());
            disks.emplace_back(path, openImage(path));
        }
    unsigned compared = 0;
    for (const auto& [what, device] : disks) {
        SCOPED_TRACE(what);
        std::vector<FileSystemFinding> findings = FileSystemProbe::Probe(*device);
        const FileSystemFinding* f = FileSystemProbe::Find(findings, FileSystem::DOS33);
        // The reader reads 16-sector disks only.
        if (!f || device->blocks() == 800)
            continue;
        std::shared_ptr<DOS::Disk> disk = DOS::Disk::Open(device);
        ASSERT_TRUE(disk);
        // The reader and the probe have separate SectorOrder enums, so each is reduced to whether
        // it is swapped before the two are compared.
        EXPECT_EQ(disk->order() == DOS::SectorOrder::Swapped, f->order == SectorOrder::Swapped);
        ++compared;
    }
    // Guards against a loop that skips everything and passes. The made images alone reach 5: there
    // are six with a DOS 3.3 volume, and the 400K one is left out.
    EXPECT_GE(compared, 5u);
}

TEST(FileSystemProbeMade, NamesAreShownOnOneLine) {
    auto device = MemoryDevice::Make(Bytes(280 * 512));
    // Control bytes in a file name are written out as \x and two hex digits: the newline becomes
    // \x0a and 0x7F becomes \x7f. A raw newline would split the message in two.
    EXPECT_EQ(refusal(device, "pellix", "a\nb\x7f.po"),
              "pellix: a\\x0ab\\x7f.po holds no volume this program can read");
}

// ---- Files no container opens ----

Bytes withHead(size_t size, const char* head, size_t headLength) {
    Bytes b(size);
    // headLength must not be larger than size. It is passed separately so that the closing zero of
    // the literal is not copied; the bytes after the head stay zero.
    std::memcpy(b.data(), head, headLength);
    return b;
}

// A DiskCopy 4.2 header over two blocks of data and `extra` bytes more than it describes.
Bytes dc42Head(size_t extra) {
    Bytes b(84 + 1024 + extra);
    b[0] = 4;
    b[66] = 0x04; // 1024 bytes of data, big-endian
    b[82] = 0x01;
    return b;
}

// A 13-sector image is 35 * 13 * 256 = 116480 bytes. With vtoc set it also gets the volume table,
// and the expected line then adds that it is a DOS 3.2 volume; without it, the length alone names
// the format.
Bytes d13(bool vtoc) {
    Bytes b(35 * 13 * 256);
    if (vtoc) {
        // Track 17, sector 0 with 13 sectors to a track starts at 17 * 13 * 256 = 56576.
        uint8_t* v = &b[17 * 13 * 256];
        v[3] = 2;
        v[0x27] = 122;
        // 35 tracks and 13 sectors, the same geometry as the buffer's length.
        v[0x34] = 35;
        v[0x35] = 13;
        v[0x37] = 1;
    }
    return b;
}

TEST(FileSignatureTest, FilesAreNamedByTheirFirstBytesAndLength) {
    const Bytes woz2 = withHead(234496, "WOZ2\xff\x0a\x0d\x0a", 8);
    const struct {
        const char* file;
        Bytes bytes;
        FileKind kind;
        const char* line; // of pellix; "" where the container's own message stands
    } cases[] = {
        {"empty.po", {}, FileKind::Empty, "pellix: empty.po is an empty file, not a disk image"},
        {"game.zip", withHead(4000, "PK\x03\x04", 4), FileKind::Zip,
         "pellix: game.zip is a zip archive, which this program cannot open: unpack it first"},
        {"game.bz2", withHead(4000, "BZh9", 4), FileKind::Bzip2,
         "pellix: game.bz2 is a bzip2 file, which this program cannot open: unpack it first"},
        {"game.woz", withHead(233216, "WOZ1\xff\x0a\x0d\x0a", 8), FileKind::WOZ1,
         "pellix: game.woz is a WOZ image (version 1): mount it with --format=woz"},
        {"game2.woz", woz2, FileKind::WOZ2,
         "pellix: game2.woz is a WOZ image (version 2): mount it with --format=woz"},
        {"game.nib", Bytes(35 * 6656), FileKind::Nibble,
         "pellix: game.nib is a nibble image (.nib): mount it with --format=nib"},
        {"game40.nib", Bytes(40 * 6656), FileKind::Nibble,
         "pellix: game40.nib is a nibble image (.nib): mount it with --format=nib"},
        {"game.nb2", Bytes(35 * 6384), FileKind::Nibble62,
         "pellix: game.nb2 is a nibble image (.nb2): mount it with --format=nib"},
        {"old.d13", d13(true), FileKind::Sector13,
         "pellix: old.d13 is a 13-sector disk image (.d13) of a DOS 3.2 volume, which this "
         "program cannot open"},
        {"blank.d13", d13(false), FileKind::Sector13,
         "pellix: blank.d13 is a 13-sector disk image (.d13), which this program cannot open"},
        {"game.nib.gz", gzipOf(Bytes(35 * 6656), 9), FileKind::Gzip,
         "pellix: game.nib.gz is a gzip file holding a nibble image (.nib), which this program "
         "cannot open"},
        {"game.woz.gz", gzipOf(woz2, 9), FileKind::Gzip,
         "pellix: game.woz.gz is a gzip file holding a WOZ image (version 2), which this program "
         "cannot open"},
        {"game.zip.gz", gzipOf(withHead(100, "PK\x03\x04", 4), 9), FileKind::Gzip,
         "pellix: game.zip.gz is a gzip file holding a zip archive, which this program cannot "
         "open: unpack it first"},
        {"notes.gz", gzipOf(Bytes(1000, 'a'), 9, "notes.txt"), FileKind::Gzip,
         "pellix: notes.gz is a gzip file holding \"notes.txt\", which this program cannot open"},
        {"plain.gz", gzipOf(Bytes(1000, 'a'), 9), FileKind::Gzip,
         "pellix: plain.gz is a gzip file, which this program cannot open"},
        // Containers a header names: that container opens them, whatever they are named.
        {"disk.2mg", withHead(64 + 1024, "2IMG\0\0\0\0\0\0\0\0\1", 13), FileKind::TwoIMG, ""},
        {"disk.dc", dc42Head(0), FileKind::DiskCopy42, ""},
        {"arc.shk", withHead(200, "\x4e\xf5\x46\xe9\x6c\xe5", 6), FileKind::NuFX, ""},
        {"arc.bxy",
         [] {
             Bytes b = withHead(300, "\x0a\x47\x4c", 3);
             b[18] = 2;
             std::memcpy(b.data() + 128, "\x4e\xf5\x46\xe9\x6c\xe5", 6);
             return b;
         }(),
         FileKind::NuFX, ""},
        {"file.bny",
         [] {
             Bytes b = withHead(300, "\x0a\x47\x4c", 3);
             b[18] = 2;
             return b;
         }(),
         FileKind::BinaryII,
         "pellix: file.bny is a Binary II file, which this program cannot open: unpack it first"},
        // A DiskCopy 4.2 header whose sizes do not add up to the file is no sure sign.
        {"loose.dc", dc42Head(512), FileKind::Unknown, ""},
        // Lengths no format has: the container's own message stands.
        {"odd.po", Bytes(1000), FileKind::Unknown, ""},
        {"block.po", Bytes(280 * 512), FileKind::Unknown, ""},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dir.file(c.file);
        testsupport::writeFile(path, c.bytes.data(), c.bytes.size());
        Device::FileIdentity id = Device::FileSignature::Identify(path.c_str());
        EXPECT_EQ(id.kind, c.kind);
        EXPECT_EQ(id.size, c.bytes.size());
        // As if a ProDOS-order container had refused it.
        EXPECT_EQ(VolumeChooser::RefuseFile("pellix", c.file, path.c_str(),
                                            Device::kImageTypeProDOSOrder),
                  c.line);
    }
    EXPECT_EQ(Device::FileSignature::Identify(dir.file("missing").c_str()).kind, FileKind::Unknown);
    EXPECT_EQ(Device::FileSignature::Identify(dir.path().c_str()).kind, FileKind::Unknown);
}

// A file that opens as blocks but holds none of them (a nibble image is a whole number of
// blocks long) is named for what it is.
TEST(FileSignatureTest, ABlockImageHoldingNothingIsNamedFromItsFile) {
    testsupport::TempDir dir;
    // 35 * 6656 is 232960 bytes, exactly 455 blocks of 512, so the ProDOS-order container has no
    // reason to refuse the length and opens the file.
    Bytes nib(35 * 6656, 0xFF);
    std::string path = dir.file("game.nib");
    testsupport::writeFile(path, nib.data(), nib.size());
    auto device =
        Device::BlockDevice::Open(path.c_str(), File::ReadOnly, Device::kImageTypeProDOSOrder);
    ASSERT_TRUE(device);
    // Given the path, the chooser can look at the file itself and name the nibble format. The
    // second call leaves the path out, and the same device gets the general line.
    EXPECT_EQ(refusal(device, "pellix_pascal", "game.nib", path.c_str()),
              "pellix_pascal: game.nib is a nibble image (.nib): mount it with --format=nib");
    EXPECT_EQ(refusal(device, "pellix_pascal", "game.nib"),
              "pellix_pascal: game.nib holds no volume this program can read");
}

} // namespace
