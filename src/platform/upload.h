// Uploads beneath one open directory (file.h says how names resolve). An
// upload is written aside, into a file of its own in the target's folder,
// and takes the target's place in one rename only when it is complete.
#pragma once

#include "platform/descriptor.h"
#include "platform/file_share.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace platform {

// How every hidden name of an upload's temporary file begins; the process id
// and a number follow.
inline constexpr const char* UPLOAD_TEMPORARY_PREFIX = ".kavlune-upload.";
// Room for the name of an upload's temporary file, terminator included.
inline constexpr std::size_t UPLOAD_TEMPORARY_NAME_SIZE = 48;

// Whether an upload may take the place of a file of its name.
enum class UploadName : std::uint8_t {
    MayReplace,
    // Only a name that nothing has: refused when one exists, and at the end
    // put in place only while the name is still free.
    MustBeNew,
};

// An upload in progress: the bytes go into a temporary file in the folder of
// the target, and the target is touched only when the upload ends. A
// complete upload replaces it in one rename (commit); an incomplete one
// (close, or the destructor) is dropped when a file of that name existed,
// so the old file stays exactly as it was, and put in place when none did,
// so a new file keeps what arrived. While it is open the upload holds an
// exclusive share of the name (its folder and entry name), of the file it is
// to replace, and of its temporary file: a second upload, a read or a delete
// of that name is refused until it has ended.
//
// The temporary file has no name (O_TMPFILE) and is linked into the folder
// only at the end; on a file system without unnamed files it is created
// under a hidden name (UPLOAD_TEMPORARY_PREFIX, a dot name that directory
// listings leave out). A replacement, too, is linked under such a name for
// the moment before the rename, as a rename needs a name to move.
//
// On Windows every file has a name: the temporary file is made under a
// hidden one and renamed over the target by its handle; the file it
// replaces is held by the system's share modes, not the share table.
class Upload {
public:
    Upload() = default;
    Upload(Upload&&) noexcept = default;
    Upload& operator=(Upload&& other) noexcept;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    // An upload that has not been committed ends as an incomplete one.
    ~Upload() { close(); }

    [[nodiscard]] bool valid() const { return fd_.valid(); }
    // Writes all of data to the temporary file; false when the file system
    // refuses (a full disk).
    [[nodiscard]] bool write_all(const void* data, std::size_t length);
    // The upload is complete: it takes the target's place, replacing a file
    // of that name in one step. False when it could not be put in place (the
    // name has become a directory meanwhile, or the folder refuses); the
    // target is then as it was. Ends the upload either way.
    [[nodiscard]] bool commit();
    // The upload is incomplete: a file it was to replace stays as it was; a
    // new name is given what arrived, unless the name has been taken
    // meanwhile. Nothing of the temporary file remains.
    void close();
    // The upload is refused as a whole (a quota it would cross): nothing of
    // it remains. A file it was to replace stays as it was; one it was
    // written into (an append, a restart) is cut back to the size it had;
    // a new name is left free (one made for the upload is removed again).
    void discard();
    // Whether a file of the name was there when the upload began, and its
    // size then (0 when there was none).
    [[nodiscard]] bool target_existed() const { return targetExisted_; }
    [[nodiscard]] std::uint64_t target_size() const { return targetSize_; }

private:
    friend Upload upload_open(int dirFd, const char* path, UploadName naming);
    friend Upload upload_open_in_place(int dirFd, const char* path, bool append, std::uint64_t offset,
                                       UploadName naming);
    // Links the unnamed temporary file as name; false when that fails.
    bool link_temporary(const char* name);
    // Gives the temporary file a hidden name, if it has none yet.
    bool name_temporary();
    bool put_in_place(bool replace);
    void end();

    Descriptor fd_;     // the temporary file
    Descriptor parent_; // path-only descriptor of the target's folder
    char name_[NAME_MAX + 1] = {};
    // The temporary file's hidden name in parent_, empty while it has none.
    char temporaryName_[UPLOAD_TEMPORARY_NAME_SIZE] = {};
    bool targetExisted_ = false;
    std::uint64_t targetSize_ = 0;
    // Written into the target itself (an append or a restart), not aside.
    bool inPlace_ = false;
    // Put in place only where nothing has the name (UploadName::MustBeNew).
    bool mustBeNew_ = false;
    ShareLock nameShare_;
    ShareLock targetShare_;
    ShareLock temporaryShare_;
#ifdef _WIN32
    // The file to be replaced, held open (shared with nobody) until just
    // before the rename, which Windows refuses over an open file.
    Descriptor target_;
#endif
};

// Starts an upload to path beneath dirFd. A link in the last component is
// followed for as long as it stays beneath dirFd, and the file it leads to
// is the one replaced; a link that leads out is refused. Invalid when the
// folder does not exist or cannot be written, the name is a directory, a
// FIFO, a device or anything else that is not a regular file, an existing
// file cannot be opened for writing, another open of this process conflicts
// (the name is being uploaded, the file is being read), or the name is
// refused; with UploadName::MustBeNew also when anything has the name. A
// refused upload leaves nothing behind.
[[nodiscard]] Upload upload_open(int dirFd, const char* path, UploadName naming = UploadName::MayReplace);
// An upload written into the target itself, as resuming and appending need:
// at its end (append) or from offset, creating it when it does not exist.
// What arrives stays, whatever the end; the same shares and refusals as
// upload_open (with UploadName::MustBeNew the file is made, never opened).
[[nodiscard]] Upload upload_open_in_place(int dirFd, const char* path, bool append, std::uint64_t offset,
                                          UploadName naming = UploadName::MayReplace);

// True when the last write that failed on this thread failed for want of
// space (a full disk, a quota, a file size limit).
[[nodiscard]] bool last_write_lacked_space();

} // namespace platform
