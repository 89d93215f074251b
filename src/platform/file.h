// Files and directories beneath one open directory. Every name is resolved
// by the kernel relative to that directory's descriptor (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): an absolute name, a "..", or a
// symbolic link that would lead out of it is refused, while a link that
// stays inside is followed. Names are relative, "/"-separated, and "." names
// the directory itself. Operations on a name (create, remove, delete) open
// its parent that way and act on the last component relative to it, so a
// link in the last component is never followed out. An upload is written
// aside, into a file of its own in the target's folder, and takes the
// target's place in one rename only when it is complete.
#pragma once

#include "platform/file_share.h"
#include "platform/socket.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform {

inline constexpr int NO_FILE = -1;

// Owns one descriptor (file, directory or path-only) and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ != NO_FILE; }
    [[nodiscard]] int release();
    void close();

private:
    int fd_ = NO_FILE;
};

// Opens the directory path (absolute, or relative to the working directory)
// as a path-only descriptor (O_PATH | O_DIRECTORY, close-on-exec): the
// directory that the calls below resolve beneath. Invalid when it cannot be
// opened or is not a directory; errno then says why.
[[nodiscard]] Descriptor open_directory(const char* path);

// Opens path beneath the directory dirFd with open(2) flags (O_CLOEXEC is
// always added) and, with O_CREAT, the mode. Invalid when the name cannot be
// opened or would resolve outside dirFd.
[[nodiscard]] Descriptor open_beneath(int dirFd, const char* path, int flags, mode_t mode = 0);

// True when path names an existing entry (file, directory or anything else)
// beneath dirFd.
[[nodiscard]] bool path_exists_beneath(int dirFd, const char* path);

// The status of the entry path beneath dirFd (a link inside dirFd is
// followed); false when it cannot be reached there.
[[nodiscard]] bool stat_beneath(int dirFd, const char* path, struct stat* info);
// What a listing shows of the entry path beneath dirFd: the status of what a
// symbolic link points to when that stays beneath dirFd, and of the link
// itself when it leads out or nowhere, so that nothing outside is ever
// described. False when there is no such entry or the name is refused.
[[nodiscard]] bool entry_facts_beneath(int dirFd, const char* path, struct stat* info);
// Sets the modification time of the entry path beneath dirFd (the access
// time is left alone); false when refused.
[[nodiscard]] bool set_modified_beneath(int dirFd, const char* path, std::int64_t utcSeconds);

// True when the last write that failed on this thread failed for want of
// space (a full disk, a quota, a file size limit).
[[nodiscard]] bool last_write_lacked_space();

// True when path names a directory beneath dirFd (a link to one inside
// dirFd counts).
[[nodiscard]] bool directory_exists_beneath(int dirFd, const char* path);

// Creates the directory path (mode 0777 less the umask); false when it
// exists, its parent does not, the name is refused, or an upload to that
// name is running.
[[nodiscard]] bool make_directory_beneath(int dirFd, const char* path);
// Removes the empty directory path; a link to a directory is not followed.
[[nodiscard]] bool remove_directory_beneath(int dirFd, const char* path);
// Deletes the entry path, which must not be a directory (a link is deleted
// itself, not its target). Takes an exclusive share of it and of its name
// first: a file that this process has open, or a name it is uploading to, is
// not deleted.
[[nodiscard]] bool delete_file_beneath(int dirFd, const char* path);

// Renames the entry from to to, both beneath dirFd (a link in either last
// component is the entry itself, never followed); an existing file to is
// replaced, a directory to is not. Refused while a transfer of this process
// has either open or is uploading to either name, and for a directory moved
// into itself.
[[nodiscard]] bool rename_beneath(int dirFd, const char* from, const char* to);

// How a send of file bytes to a socket ended.
enum class FileSend {
    Sent,             // every byte asked for went to the connection
    ConnectionFailed, // the connection broke (reset, closed, shut down)
    FileFailed,       // the file could not be read
    FileEnded,        // the file ended before the range did (it has shrunk)
    TimedOut,         // the connection took nothing for the stall limit
    Interrupted,      // the watched connection has input: *sent says how far it got
};

// How a send of file bytes reaches a plain connection.
enum class SendMethod {
    Sendfile, // straight from the page cache to the socket (sendfile(2))
    Copy,     // read into a buffer of ours, then sent from it
};
// The method "auto" stands for: what measured best on this kind of machine
// (Linux on x86-64 server processors, loopback and virtual networks): as
// fast as the copy or faster, for less CPU time per byte, with the data
// connection corked around the download (KAVLUNE_SENDFILE_CORK);
// docs/performance.md has the figures.
inline constexpr SendMethod DEFAULT_SEND_METHOD = SendMethod::Sendfile;
// The block of the copy method: each read from the file and each send from
// the buffer moves at most this much. The buffer holds one block and starts
// on a page boundary.
inline constexpr std::size_t COPY_BLOCK = 128u * 1024u;

// An open regular file with its share of the process-wide share table.
class File {
public:
    File() = default;
    File(File&&) noexcept = default;
    File& operator=(File&&) noexcept = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // The descriptor is closed before the share is given up.
    ~File() { close(); }

    [[nodiscard]] bool valid() const { return fd_.valid(); }
    // Size in bytes, measured on the open descriptor when it was opened.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // Sends length bytes from offset straight from the file to the socket
    // (sendfile(2): no copy through a buffer of ours), following a partial
    // send with the rest. A non-blocking socket that is full re-arms its
    // write notification and is waited for until it can take more, at most
    // stallMs at a time, and only while watchFd's peer has not hung up (with
    // watchInput, a wait also ends when watchFd has bytes to read:
    // Interrupted). *sent, when given, receives the count sent. The file
    // position is not used or moved. Relies on SIGPIPE being ignored.
    [[nodiscard]] FileSend send_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs,
                                   SocketHandle watchFd = NO_SOCKET, bool watchInput = false,
                                   std::size_t* sent = nullptr);
    // The same send through buffer (COPY_BLOCK bytes, page-aligned, the
    // caller's): a block is read from the file (pread) and handed to the
    // socket in full before the next is read, with the same waits, the same
    // outcomes and the same count in *sent (bytes the socket took; a block
    // read but not yet sent when the send ends is not counted).
    [[nodiscard]] FileSend copy_to(SocketHandle socket, std::uint64_t offset, std::size_t length, int stallMs,
                                   char* buffer, SocketHandle watchFd = NO_SOCKET, bool watchInput = false,
                                   std::size_t* sent = nullptr);
    void close();

private:
    friend File file_open_read(int dirFd, const char* path);
    Descriptor fd_;
    ShareLock share_;
    std::uint64_t size_ = 0;
};

// Opens an existing regular file for reading, sharing it with other readers
// only. Invalid when it does not exist, is not a regular file (a directory,
// FIFO or device), is being written by this process, or the name is refused.
// The open never blocks, whatever the name turns out to be.
[[nodiscard]] File file_open_read(int dirFd, const char* path);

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

// The entries of one directory, read at once and handed out in byte order of
// their names, "." and ".." included; the temporary files of uploads (names
// that begin with UPLOAD_TEMPORARY_PREFIX) are left out.
class DirectorySearch {
public:
    struct Entry {
        std::string name;
        bool isDirectory; // a directory itself; a link to one is not
        // Read only when asked for: what entry_facts_beneath shows of the
        // entry. False when it could not be read (it went meanwhile), and
        // always for "." and "..", which describe directories the caller
        // knows better (".." of the root lies outside it).
        bool hasFacts = false;
        struct stat facts {};
    };
    enum class Facts { Skip, Read };

    DirectorySearch() = default;
    // Reads the directory path beneath dirFd; empty when it cannot be read.
    DirectorySearch(int dirFd, const char* path, Facts facts = Facts::Skip) { (void)read(dirFd, path, facts); }
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    // Reads the directory path beneath dirFd in place of what the search
    // held, with each entry's facts when asked; false (and empty) when it
    // cannot be read.
    [[nodiscard]] bool read(int dirFd, const char* path, Facts facts = Facts::Skip);

    // The next entry, or nullptr after the last.
    [[nodiscard]] const Entry* next();

private:
    std::vector<Entry> entries_;
    std::size_t next_ = 0;
};

} // namespace platform
