#include "FS/NapsView.h"

#include "FS/MemoryFile.h"
#include "FS/NapsName.h"
#include "Pellix/Exception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace FS {

NapsView::NapsView(std::unique_ptr<Volume> inner) : _inner(std::move(inner)) {}

// '%' has to be escaped as well, or a stored name holding the characters %2f would come back as a
// slash. It is written %252f, which Unescaped turns into %2f again.
std::string NapsView::Escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '/' || c == '\0' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

std::string NapsView::Unescaped(std::string_view name) {
    // Only what Escaped writes is read back: any other `%` and two hex digits stays as it is,
    // so that a name is never changed into another (FOO%41 is not FOO A's second name, and a
    // volume refuses it as it stands).
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const bool escape = name[i] == '%' && i + 2 < name.size() &&
                            NapsName::HexDigit(name[i + 1]) >= 0 &&
                            NapsName::HexDigit(name[i + 2]) >= 0;
        const char c = escape ? static_cast<char>(NapsName::HexDigit(name[i + 1]) << 4 |
                                                  NapsName::HexDigit(name[i + 2]))
                              : name[i];
        if (escape && (c == '/' || c == '\0' || c == '%')) {
            out += c;
            // With the loop's own step this passes the whole escape, so a '%' just decoded is
            // never taken as the start of another one.
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

std::string_view NapsView::Unsuffixed(std::string_view name) {
    const std::optional<NapsName> naps = NapsName::Parse(name);
    return naps ? naps->base : name;
}

// Starts from the file's own record and replaces what differs for the fork: id, size and blocks.
// On a writable volume fork ids are the inner volume's own and pass through unchanged.
NodeInfo NapsView::info(NodeId id) {
    if (!(id & kForkBit) || _inner->writable())
        return _inner->info(id);
    const NodeId file = id & ~kForkBit;
    NodeInfo info = _inner->info(file);
    // A null value asks for the length alone.
    const std::optional<uint64_t> length = _inner->attribute(file, kResourceFork, nullptr);
    if (!length)
        throw Pellix::POSIXException("NapsView::info: No resource fork.", ENOENT);
    info.id = id;
    info.size = *length;
    // Rounds up to whole 512-byte blocks: 513 bytes take 2, an empty fork takes 0.
    info.blocks = (*length + 511) / 512;
    return info;
}

std::shared_ptr<const Directory> NapsView::directory(NodeId id) {
    if (id & kForkBit)
        throw Pellix::POSIXException("NapsView::directory: Not a directory.", ENOTDIR);
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _directories.find(id);
        if (found != _directories.end())
            return found->second;
        generation = _generation;
    }
    const bool writable = _inner->writable();
    const std::shared_ptr<const Directory> inner = _inner->directory(id);
    std::vector<Directory::Stored> stored;
    stored.reserve(inner->entries().size());
    bool hidden = false;
    for (const DirectoryEntry& e : inner->entries()) {
        std::string name = Escaped(e.stored);
        // A listing that carries the types answers for the entry: each question to the volume
        // would find the entry again.
        std::optional<ListedTypes> types = e.kind == NodeKind::File ? e.types : std::nullopt;
        if (!types && e.kind == NodeKind::File) {
            const std::optional<unsigned> type =
                NumberAttribute(*_inner, e.id, "prodos.FileType", 1);
            const std::optional<unsigned> aux =
                type ? NumberAttribute(*_inner, e.id, "prodos.AuxType", 2) : std::nullopt;
            if (type && aux)
                types = ListedTypes{
                    *type, *aux, _inner->attribute(e.id, kResourceFork, nullptr).has_value(), true};
        }
        if (!types) {
            stored.push_back({std::move(name), e.id, e.kind});
            continue;
        }
        char suffix[9];
        std::snprintf(suffix, sizeof suffix, "#%02x%04x", types->fileType, types->auxType);
        name += suffix;
        const bool forked = types->resourceFork;
        // A volume that changes may not answer yet to the data half of a forked file being
        // made; what is listed is what a lookup finds.
        const bool found =
            !forked || !writable ||
            (e.types ? e.types->dataFound : _inner->lookup(id, e.stored + suffix).has_value());
        if (found)
            stored.push_back({name, e.id, e.kind});
        else
            hidden = true;
        if (forked)
            stored.push_back({name + "r", e.id | kForkBit, NodeKind::File});
    }
    auto directory = std::make_shared<const Directory>(stored);
    std::lock_guard<std::mutex> lock(_mutex);
    // A write, which is no change of the view's, makes a data half that was hidden appear.
    if (generation != _generation || hidden)
        return directory;
    return _directories.insert_or_assign(id, std::move(directory)).first->second;
}

std::optional<NodeInfo> NapsView::lookup(NodeId parent, std::string_view name) {
    if (!_inner->writable())
        return Volume::lookup(parent, name);
    if (parent & kForkBit)
        throw Pellix::POSIXException("NapsView::lookup: Not a directory.", ENOTDIR);
    std::optional<NodeInfo> found = _inner->lookup(parent, Unescaped(name));
    // The name is remembered as the caller spelled it, escapes included, since that is the
    // spelling _gone has to report. Directories are not remembered.
    if (found && found->kind == NodeKind::File)
        remember(parent, name, found->id);
    return found;
}

// The inner volume goes first. In the other order a listing built between the two steps could be
// kept with the old contents.
void NapsView::refresh() {
    _inner->refresh();
    changed();
}

// Takes _mutex itself, so it must not be called with that lock held. Raising the generation also
// keeps a listing still being built out of the cache.
void NapsView::changed() {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_generation;
    _directories.clear();
}

void NapsView::remember(NodeId parent, std::string_view name, NodeId id) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Clearing the fork bit puts the names of a file and of its fork under one key, while each
    // record keeps the full id it answered with.
    std::vector<Answered>& answered = _answered[id & ~kForkBit];
    for (const Answered& a : answered)
        if (a.parent == parent && a.name == name && a.id == id)
            return;
    answered.push_back({parent, std::string(name), id});
}

// Call this after the inner volume has changed, since it asks that volume again for each name. The
// records are taken out under the lock and checked without it: remember() locks _mutex too and
// would deadlock.
void NapsView::namesGone(std::initializer_list<NodeId> ids) {
    std::vector<Answered> candidates;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (NodeId id : ids) {
            auto found = _answered.find(id & ~kForkBit);
            if (found == _answered.end())
                continue;
            candidates.insert(candidates.end(), found->second.begin(), found->second.end());
            _answered.erase(found);
        }
    }
    for (const Answered& a : candidates) {
        std::optional<NodeInfo> now;
        try {
            now = _inner->lookup(a.parent, Unescaped(a.name));
        } catch (const std::exception&) {
            // The directory itself went: the name went with it.
        }
        // A name that still finds the same node goes back on record; one that finds nothing or
        // another node is reported.
        if (now && now->id == a.id) {
            remember(a.parent, a.name, a.id);
            continue;
        }
        if (_gone)
            _gone(a.parent, a.name);
    }
}

NodeInfo NapsView::create(NodeId parent, std::string_view name, unsigned permissions) {
    std::lock_guard<std::mutex> changing(_changing);
    const NodeInfo made = _inner->create(parent, Unescaped(name), permissions);
    changed();
    remember(parent, name, made.id);
    return made;
}

NodeInfo NapsView::mkdir(NodeId parent, std::string_view name, unsigned permissions) {
    std::lock_guard<std::mutex> changing(_changing);
    const NodeInfo made = _inner->mkdir(parent, Unescaped(name), permissions);
    changed();
    return made;
}

void NapsView::unlink(NodeId parent, std::string_view name) {
    std::lock_guard<std::mutex> changing(_changing);
    const std::string meant = Unescaped(name);
    // The id has to be fetched before the removal, when the name can still be looked up. It leads
    // to the file's other answered names: FOO and FOO#062000 may both have found it.
    const std::optional<NodeInfo> removed =
        _inner->writable() ? _inner->lookup(parent, meant) : std::nullopt;
    _inner->unlink(parent, meant);
    changed();
    if (removed)
        namesGone({removed->id});
}

void NapsView::rmdir(NodeId parent, std::string_view name) {
    std::lock_guard<std::mutex> changing(_changing);
    _inner->rmdir(parent, Unescaped(name));
    changed();
}

void NapsView::rename(NodeId parent, std::string_view name, NodeId newParent,
                      std::string_view newName) {
    // Without write access the names go on as given, and the inner volume decides the outcome.
    if (!_inner->writable())
        return _inner->rename(parent, name, newParent, newName);
    std::lock_guard<std::mutex> changing(_changing);
    const std::string from = Unescaped(name);
    const std::string to = Unescaped(newName);
    const std::optional<NodeInfo> moving = _inner->lookup(parent, from);
    if (!moving)
        throw Pellix::POSIXException("NapsView::rename: No '" + from + "'.", ENOENT);
    // The name without its suffix is the one the volume holds: a file there of other types
    // than the new name gives is not the target the caller named.
    const std::optional<NodeInfo> target = _inner->lookup(newParent, to);
    // Moving a fork skips this check. Otherwise, for the new name FOO#040000, this looks up FOO:
    // if that is a file other than the one moving and FOO#040000 does not find it as well, the
    // rename fails. Going from A#062000 to A#040000 passes, because A is then the moving file
    // itself.
    const std::optional<NodeInfo> taken =
        (moving->id & kForkBit) ? std::nullopt
                                : _inner->lookup(newParent, std::string(Unsuffixed(to)));
    if (taken && taken->id != moving->id && !(target && target->id == taken->id))
        throw Pellix::POSIXException("NapsView::rename: '" + std::string(Unsuffixed(to)) +
                                         "' exists with other types.",
                                     EEXIST);
    _inner->rename(parent, from, newParent, to);
    changed();
    // Recorded first, so that namesGone checks the new name along with the old ones and keeps it
    // only if it finds the moved node.
    remember(newParent, newName, moving->id);
    // With nothing replaced the same id is given twice, which does no harm: its records are
    // already taken out the second time.
    namesGone({moving->id, taken ? taken->id : moving->id});
}

// Unlike the attribute calls below, this leaves the cached listings and the remembered names as
// they are.
NodeInfo NapsView::setAttributes(NodeId id, const NodeChanges& changes) {
    return _inner->setAttributes(id, changes);
}

// Names depend on attributes such as prodos.FileType, so setting one can change the suffix a file
// is listed with; hence the listings are dropped and its answered names checked again.
void NapsView::setAttribute(NodeId id, std::string_view name, std::string_view value, int flags) {
    std::lock_guard<std::mutex> changing(_changing);
    _inner->setAttribute(id, name, value, flags);
    changed();
    namesGone({id});
}

void NapsView::removeAttribute(NodeId id, std::string_view name) {
    std::lock_guard<std::mutex> changing(_changing);
    _inner->removeAttribute(id, name);
    changed();
    namesGone({id});
}

std::unique_ptr<OpenFile> NapsView::open(NodeId id) {
    if (!(id & kForkBit) || _inner->writable())
        return _inner->open(id);
    std::string bytes;
    if (!_inner->attribute(id & ~kForkBit, kResourceFork, &bytes))
        throw Pellix::POSIXException("NapsView::open: No resource fork.", ENOENT);
    return std::make_unique<MemoryFile>(std::move(bytes));
}

// A fork node shows no attributes of its own, on either kind of volume; they belong to the file's
// id without the fork bit.
std::vector<std::string> NapsView::attributeNames(NodeId id) {
    if (id & kForkBit)
        return {};
    return _inner->attributeNames(id);
}

std::optional<uint64_t> NapsView::attribute(NodeId id, std::string_view name, std::string* value) {
    if (id & kForkBit)
        return std::nullopt;
    return _inner->attribute(id, name, value);
}

} // namespace FS
