#include "Device/VolumeChooser.h"

#include <algorithm>

#include "Device/NibbleDisk.h"
#include "Device/PartitionTable.h"
#include "Device/SectorSwapDevice.h"
#include "Pellix/Printable.h"

#include <exception>

namespace Device {

namespace {

// Names as the user gave them, kept on one line of text.
std::string shown(const std::string& name) {
    return Pellix::Printable(name);
}

// The separator last goes before the final item only: three items with " and " give "A, B and C",
// two give "A and B", one stands alone and none gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* last) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            s += i + 1 == items.size() ? last : ", ";
        s += items[i];
    }
    return s;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
    for (const std::string& i : items)
        if (i == item)
            return true;
    return false;
}

// A partition numbered 2 with two findings reads "2: A+B", one with none reads "2: -". Layout
// findings are listed too, unlike in Refusal.
std::string holdsList(const Partition& p) {
    std::string s;
    for (const FileSystemFinding& f : p.findings) {
        if (!s.empty())
            s += "+";
        s += FileSystemProbe::Name(f.fs);
    }
    return std::to_string(p.number) + ": " + (s.empty() ? "-" : s);
}

std::string partitionLine(const Partition& p, const FileSystemFinding& f) {
    std::string s = "partition " + std::to_string(p.number) + " (" + p.type + ", " +
                    FileSystemProbe::Name(f.fs) + " volume";
    if (!f.volumeName.empty())
        s += " " + f.volumeName;
    else if (f.fs == FileSystem::DOS33)
        s += " " + std::to_string(f.volumeNumber);
    return s + ", " + std::to_string(p.usable) + " blocks from block " + std::to_string(p.start) +
           ")";
}

// The device to serve for a volume found in `findings` of `device`, or null.
std::shared_ptr<BlockDevice> serve(const std::shared_ptr<BlockDevice>& device,
                                   const std::vector<FileSystemFinding>& findings,
                                   FileSystem served, bool* swapped) {
    const FileSystemFinding* f = FileSystemProbe::Find(findings, served);
    *swapped = false;
    if (!f)
        return {};
    // The DOS reader weighs both orders itself, by the same catalog chain; a reordered view
    // under it could only make the two disagree.
    if (f->order == SectorOrder::AsOpened || served == FileSystem::DOS33)
        return device;
    *swapped = true;
    return std::make_shared<SectorSwapDevice>(device);
}

std::string swappedNotice(const std::string& program, const std::string& name, FileSystem fs) {
    return program + ": " + name + " holds its " + FileSystemProbe::Name(fs) +
           " volume in the other sector order (DOS and ProDOS order swapped): serving it so";
}

} // namespace

// Compares the name with what Program gives for each candidate. The match is exact, so a name with
// a directory before it gives None. Program must return a name for these three, as a std::string
// cannot be compared with null.
FileSystem VolumeChooser::ServedBy(const std::string& program) {
    for (FileSystem fs : {FileSystem::ProDOS, FileSystem::Pascal, FileSystem::DOS33})
        if (program == FileSystemProbe::Program(fs))
            return fs;
    return FileSystem::None;
}

std::string VolumeChooser::RefuseFile(const std::string& program, const std::string& imageName,
                                      const char* path, unsigned triedType) {
    if (!path)
        return "";
    return RefuseFile(program, imageName, FileSignature::Identify(path), triedType);
}

std::string VolumeChooser::RefuseFile(const std::string& program, const std::string& imageName,
                                      const FileIdentity& identity, unsigned triedType) {
    std::string what = FileSignature::Describe(identity);
    if (what.empty())
        return "";
    std::string line = program + ": " + shown(imageName) + " is " + what;
    switch (identity.kind) {
    case FileKind::Empty:
        return line + ", not a disk image";
    case FileKind::WOZ1:
    case FileKind::WOZ2:
        // Probing finds a WOZ image by its signature, so a probed one was opened as WOZ.
        if (triedType == kImageTypeWOZ || triedType == 0)
            return "";
        return line + ": mount it with --format=woz";
    case FileKind::Nibble:
    case FileKind::Nibble62:
        if (triedType == kImageTypeNibble)
            return "";
        return line + ": mount it with --format=nib";
    default:
        break;
    }
    // A container its header names was opened as that container: its own message stands.
    if (identity.kind != FileKind::Gzip && FileSignature::ContainerType(identity.kind) != 0)
        return "";
    FileKind kind = identity.kind == FileKind::Gzip ? identity.inner : identity.kind;
    if (kind == FileKind::Zip || kind == FileKind::Bzip2 || kind == FileKind::BinaryII)
        return line + ", which this program cannot open: unpack it first";
    return line + ", which this program cannot open";
}

std::string VolumeChooser::Refusal(const std::string& program, const std::string& imageName,
                                   const std::vector<FileSystemFinding>& findings,
                                   FileSystem served, const FileIdentity* identity) {
    if (FileSystemProbe::Find(findings, served))
        return "";
    std::string name = shown(imageName);
    std::vector<std::string> held, programs, unread;
    for (const FileSystemFinding& f : findings) {
        // A layout is a partition scheme, not a volume. Counted as held, it would keep the lines
        // for an image without volumes below from being reached.
        if (FileSystemProbe::IsLayout(f.fs))
            continue;
        held.push_back(FileSystemProbe::Describe(f.fs));
        if (const char* p = FileSystemProbe::Program(f.fs)) {
            if (!contains(programs, p))
                programs.push_back(p);
        } else {
            unread.push_back(FileSystemProbe::Name(f.fs));
        }
    }
    if (held.empty()) {
        // Worded here because RefuseFile, called without a triedType, returns nothing for WOZ and
        // advises --format=nib for a nibble file, even one already decoded.
        if (identity &&
            (identity->kind == FileKind::WOZ1 || identity->kind == FileKind::WOZ2 ||
             identity->kind == FileKind::Nibble || identity->kind == FileKind::Nibble62))
            return program + ": " + name + " is " + FileSignature::Describe(*identity) +
                   " holding no volume this program can read";
        if (identity) {
            std::string line = RefuseFile(program, imageName, *identity);
            if (!line.empty())
                return line;
        }
        return program + ": " + name + " holds no volume this program can read";
    }
    std::string line = program + ": " + name + " holds " + joined(held, " and ") + ", not " +
                       FileSystemProbe::Name(served);
    if (!programs.empty())
        return line + ": mount it with " + joined(programs, " or ");
    // Reached only when no held file system has a program, so unread has an entry for each of them
    // and the list is not empty.
    return line + ": no program of this package reads " + joined(unread, " or ");
}

VolumeChoice VolumeChooser::Choose(const std::shared_ptr<BlockDevice>& image,
                                   const std::string& program, const std::string& imageName,
                                   FileSystem served, unsigned partition, const char* path) {
    VolumeChoice choice;
    std::string name = shown(imageName);
    if (!image) {
        choice.refusal = program + ": " + name + " holds no volume this program can read";
        return choice;
    }
    PartitionLayout layout = PartitionTable::Read(*image, true);
    bool swapped = false;

    if (layout.scheme == FileSystem::None) {
        if (partition > 1) {
            choice.refusal = program + ": " + name + " has no partition table: its only " +
                             "partition is 1, the whole image";
            return choice;
        }
        std::vector<FileSystemFinding> findings = FileSystemProbe::Probe(*image, false);
        choice.device = serve(image, findings, served, &swapped);
        if (!choice.device) {
            FileIdentity identity;
            if (path)
                identity = FileSignature::Identify(path);
            // A capture of the disk's bits read as blocks (named .po, say) holds nothing: the
            // line says how to have it decoded instead.
            bool decoded = dynamic_cast<NibbleDisk*>(image.get()) != nullptr;
            bool capture = identity.kind == FileKind::WOZ1 || identity.kind == FileKind::WOZ2 ||
                           identity.kind == FileKind::Nibble || identity.kind == FileKind::Nibble62;
            if (capture && !decoded && findings.empty())
                choice.refusal = RefuseFile(program, imageName, identity, kImageTypeProDOSOrder);
            else
                choice.refusal =
                    Refusal(program, imageName, findings, served, path ? &identity : nullptr);
            // Nothing else found, but a VTOC or a Pascal volume header whose reader's test
            // refuses it: the line says why.
            const bool nothingHeld = std::all_of(findings.begin(), findings.end(), [](auto& f) {
                return FileSystemProbe::IsLayout(f.fs);
            });
            const std::string why =
                !nothingHeld                   ? std::string()
                : served == FileSystem::DOS33  ? FileSystemProbe::DOSRefusal(*image)
                : served == FileSystem::Pascal ? FileSystemProbe::PascalRefusal(*image)
                                               : std::string();
            choice.damaged = !why.empty();
            if (choice.damaged)
                choice.refusal = program + ": " + name + " holds no " +
                                 FileSystemProbe::Name(served) +
                                 " volume this program can read: " + why;
        } else if (swapped) {
            choice.notice = swappedNotice(program, name, served);
        }
        return choice;
    }

    const char* scheme = FileSystemProbe::Name(layout.scheme);
    std::string article = layout.scheme == FileSystem::PartitionMap ? "an " : "a ";
    size_t count = layout.partitions.size();

    if (partition > 0) {
        if (partition > count) {
            choice.refusal = program + ": " + name + " has no partition " +
                             std::to_string(partition) + ": its " + scheme + " lists " +
                             std::to_string(count);
            return choice;
        }
        const Partition& p = layout.partitions[partition - 1];
        std::string label = "partition " + std::to_string(partition) + " of " + name;
        if (p.usable == 0) {
            choice.refusal = program + ": " + label +
                             (p.blocks == 0 ? " is empty" : " lies past the end of the image");
            return choice;
        }
        std::shared_ptr<BlockDevice> window = PartitionTable::Open(image, p);
        choice.device = serve(window, p.findings, served, &swapped);
        choice.partition = choice.device ? partition : 0;
        if (!choice.device)
            choice.refusal = Refusal(program, label, p.findings, served);
        else if (swapped)
            choice.notice = swappedNotice(program, label, served);
        return choice;
    }

    std::vector<std::string> contents;
    for (const Partition& p : layout.partitions) {
        contents.push_back(holdsList(p));
        if (p.usable == 0)
            continue;
        const FileSystemFinding* f = FileSystemProbe::Find(p.findings, served);
        if (!f)
            continue;
        choice.device = serve(PartitionTable::Open(image, p), p.findings, served, &swapped);
        choice.partition = p.number;
        choice.notice = program + ": " + name + " holds " + article + scheme + " of " +
                        std::to_string(count) + " partitions: serving " + partitionLine(p, *f) +
                        (swapped ? " with its sectors in the other order" : "") +
                        "; choose another with --partition=N";
        return choice;
    }
    // A table that no partition of it bears out, over a volume of the daemon's own: the table
    // was a chance match, or stale, and the volume is what the image holds.
    std::vector<FileSystemFinding> flat = FileSystemProbe::Probe(*image, false);
    if (FileSystemProbe::Find(flat, served)) {
        choice.device = serve(image, flat, served, &swapped);
        if (swapped)
            choice.notice = swappedNotice(program, name, served);
        return choice;
    }
    choice.refusal = program + ": " + name + " holds " + article + scheme + " with no " +
                     FileSystemProbe::Name(served) + " volume in its " + std::to_string(count) +
                     (count == 1 ? " partition (" : " partitions (") + joined(contents, ", ") +
                     "): list them with pellix --list " + name;
    return choice;
}

} // namespace Device
