/*
 * Keeps the images of a task draft on disk: one directory per assignment under the drafts root,
 * each image stored under its SHA-256 and listed in order in draft.json. Only listed files count
 * as part of the draft. Changes read the index, alter it and write it back under the lock of
 * Drafts, and new content is in place before the index names it, so an interrupted add leaves a
 * stray file and not an entry without content. Adding checks size and type, then hashes, then
 * stores through a temporary name and a rename. Reads look the digest up under the lock and open
 * the file after releasing it.
 */
#include "quelvo/tasks/drafts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "quelvo/base/atomic_file.h"
#include "quelvo/base/fd_lines.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/tasks/client.h"
#include "quelvo/tasks/text.h"

namespace quelvo::tasks {
namespace fsys = std::filesystem;
namespace {

// Has to stay in step with image_mime_sniff: accepted_mime_types drops what is missing here, so a
// sniffed type left out of this list could not match a task's own list.
constexpr std::string_view kMimes[] = {"image/png", "image/jpeg", "image/webp", "image/heic"};

// Uppercase is refused and not folded, because the digest is compared as text and serves as the
// file name, so it needs one spelling. The check also leaves no room for slashes or dots in that
// name.
bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TasksError io(const std::error_code& ec) { return draft_os_error(ec.value(), ec.message()); }
TasksError io(const fs::FileError& e) { return draft_os_error(e.os_error, e.message); }
TasksError io_errno() {
  // Saved first, since later library calls may overwrite errno.
  const int err = errno;
  return draft_os_error(err, std::strerror(err));
}

Result<DraftFile, json::Error> read_draft_file(const json::Value& v, const json::Context& cx) {
  DraftFile f;
  QUELVO_TRY_VOID(json::Record("DraftFile", cx)
                      .required("sha256", f.sha256)
                      .required("size", f.size)
                      .required("mime", f.mime)
                      .read(v));
  return f;
}

// The order of the array is the order of the draft; draft_order_set changes nothing else about it.
json::Value index_value(const std::vector<DraftFile>& files) {
  json::Value arr = json::Value::array();
  for (const DraftFile& f : files) {
    json::Value o = json::Value::object();
    o.set("sha256", json::Value::from_string(f.sha256));
    o.set("size", json::Value::from_u64(f.size));
    o.set("mime", json::Value::from_string(f.mime));
    arr.push(std::move(o));
  }
  return arr;
}

// An error, such as a missing file, counts as no. Links are followed, so a link to a regular file
// counts as yes.
bool regular_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

// Used where another error is already being reported or the file may not exist, so the outcome is
// dropped.
void remove_quietly(const fsys::path& p) {
  std::error_code ec;
  fsys::remove(p, ec);
}

TasksResult<> create_dir(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return fail(io(ec));
  return {};
}

TasksResult<> remove_tree(const fsys::path& dir) {
  std::error_code ec;
  fsys::remove_all(dir, ec);
  // A tree that is already gone counts as removed, so clearing a draft twice succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(io(ec));
  return {};
}

TasksError no_such_file() { return tasks_error("BAD_ARGUMENT", "no such file in the draft"); }
TasksError too_big_on_disk() { return tasks_error("INTERNAL", "draft file exceeds the local size ceiling"); }

// Looks the digest up under the lock; the content is read after it.
TasksResult<fsys::path> listed_content(const Drafts& d, std::string_view assignment_id, std::string_view sha256) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  QUELVO_TRY_VOID(check_sha256(sha256));
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  if (std::none_of(index.begin(), index.end(), [&](const DraftFile& f) { return f.sha256 == sha256; }))
    return fail(no_such_file());
  return dir / std::string(sha256);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return hex::encode(crypto::sha256(crypto::bytes_of(bytes))); }

TasksError draft_io_error(std::string_view description) {
  return tasks_error("INTERNAL", fmt::format("i/o: {}", description));
}

TasksError draft_os_error(int os_error, std::string_view description) {
  // A full disk gets its own code, so that callers can tell it from other i/o trouble, which ends
  // as INTERNAL.
  if (fs::is_disk_full(os_error)) return tasks_error("DISK_FULL", std::string(kDraftDiskFull));
  return draft_io_error(description);
}

// Under the final name, readers find either the old content or the new, because the bytes are
// flushed under the temporary name and then renamed. Both names lie in dir and so on one file
// system, which rename needs. Two writers using the same temporary name must not run at once; the
// calls here happen under the Drafts lock.
TasksResult<> atomic_write(const fsys::path& dir, std::string_view temp_name, std::string_view final_name,
                           std::string_view bytes) {
  fsys::path temp = dir / std::string(temp_name);
  if (auto w = fs::write_synced(temp, bytes); !w) {
    remove_quietly(temp);
    return fail(io(w.error()));
  }
  if (auto r = fs::rename_synced(temp, dir / std::string(final_name)); !r) {
    remove_quietly(temp);
    return fail(io(r.error()));
  }
  return {};
}

// Goes by the leading bytes alone and looks no further than the first 12: WebP has RIFF at 0 and
// WEBP at 8, with a length in between, and HEIC has ftyp at 4 and a brand at 8.
std::optional<std::string> image_mime_sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() < 3) return std::nullopt;
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    // Only the major brand, right after ftyp, is compared. A HEIC brand that appears just among
    // the compatible brands further on is not noticed.
    std::string_view brand = b.substr(8, 4);
    for (std::string_view h : {"mif1", "msf1", "heic", "hevc", "heim", "heis", "heix", "hevx"})
      if (brand == h) return "image/heic";
  }
  return std::nullopt;
}

// nullopt means no restriction. A list without a single known type gives nullopt as well, so a
// task asking only for image/gif takes whatever the sniffer recognizes. A list that is returned
// therefore has at least one entry, in the task's order, and " Image/PNG " and "image/png" make
// one entry.
std::optional<std::vector<std::string>> accepted_mime_types(const std::optional<std::vector<std::string>>& types) {
  if (!types) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& t : *types) {
    std::string m = ascii_lower(trim_unicode(t));
    bool known = std::find(std::begin(kMimes), std::end(kMimes), m) != std::end(kMimes);
    if (known && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string image_type_name(std::string_view mime) {
  if (mime == "image/png") return "PNG";
  if (mime == "image/jpeg") return "JPEG";
  if (mime == "image/webp") return "WebP";
  if (mime == "image/heic") return "HEIC";
  return std::string(mime);
}

std::string file_types_message(const std::vector<std::string>& mimes) {
  std::string names;
  for (std::size_t i = 0; i < mimes.size(); ++i) {
    // Three types read "PNG, JPEG or WebP" and two read "PNG or JPEG": only the last name is
    // joined by "or".
    if (i > 0) names += i + 1 == mimes.size() ? " or " : ", ";
    names += image_type_name(mimes[i]);
  }
  return fmt::format("This task takes {} screenshots.", names);
}

TasksResult<fsys::path> draft_dir(const Drafts& d, std::string_view assignment_id) {
  if (!is_uuid(assignment_id)) return fail(tasks_error("BAD_ARGUMENT", "assignment id must be a UUID"));
  // Folding the case gives an assignment one directory however its id is spelt. The UUID check has
  // to come first, because the id becomes a path component.
  return d.root() / ascii_lower(assignment_id);
}

TasksResult<> check_sha256(std::string_view sha256) {
  if (!lower_hex64(sha256)) return fail(tasks_error("BAD_ARGUMENT", "sha256 must be 64 lowercase hex characters"));
  return {};
}

std::string pretty_json(const json::Value& v) {
  json::WriteOptions o;
  o.indent = 2;
  return json::write(v, o);
}

// Answers the entries that can still be used, not the raw file. A caller that writes the result
// back drops the skipped entries for good, so the lock must be held from this read to that write.
TasksResult<std::vector<DraftFile>> draft_index_read(const fsys::path& dir) {
  auto text = fs::read_file(dir / "draft.json");
  if (!text) {
    // No index yet means an empty draft. This covers an assignment whose directory has not been
    // created.
    if (text.error().os_error == ENOENT) return std::vector<DraftFile>{};
    return fail(io(text.error()));
  }
  auto all = json::read_text(*text, json::array_of(read_draft_file));
  // An unreadable index is an error and not an empty draft; otherwise the next add would write a
  // new index over it and lose the entries it holds.
  if (!all) return fail(tasks_error("INTERNAL", fmt::format("draft index is unreadable: {}", all.error().text())));
  std::vector<DraftFile> kept;
  for (DraftFile& f : *all) {
    // Must come before the text is joined to dir below: it was read from a file, and only a proper
    // digest may serve as a file name.
    if (!lower_hex64(f.sha256)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const DraftFile& k) { return k.sha256 == f.sha256; })) continue;
    if (!regular_file(dir / f.sha256)) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

TasksResult<> draft_index_write(const fsys::path& dir, const std::vector<DraftFile>& files) {
  return atomic_write(dir, "draft.json.tmp", "draft.json", pretty_json(index_value(files)));
}

TasksResult<std::vector<DraftFile>> draft_files_list(const Drafts& d, std::string_view assignment_id) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  auto guard = d.lock();
  return draft_index_read(dir);
}

namespace {

// The checks before the digest: the size, then the type from the first bytes
// (`head`) against the accepted types. Answers the type.
TasksResult<std::string> add_precheck(std::uint64_t size, std::string_view head,
                                      const std::optional<std::vector<std::string>>& file_types) {
  // A file of exactly kDraftMaxFileBytes passes. The size has to be tested first: for an oversized
  // source, draft_file_add passes a head that it has not filled from the file.
  if (size > kDraftMaxFileBytes)
    return fail(tasks_error("FILE_TOO_LARGE", fmt::format("The file is larger than {} MB.", 25)));
  auto type = image_mime_sniff(head);
  auto accepted = accepted_mime_types(file_types);
  if (!type) {
    // Without a list from the task, the message names the types the sniffer knows; with one, it
    // names those the task takes.
    if (!accepted)
      return fail(tasks_error("UNSUPPORTED_FILE_TYPE", "Only PNG, JPEG, WebP and HEIC images can be added."));
    return fail(tasks_error("FILE_TYPE_NOT_TAKEN", file_types_message(*accepted)));
  }
  if (accepted && std::find(accepted->begin(), accepted->end(), *type) == accepted->end())
    return fail(tasks_error("FILE_TYPE_NOT_TAKEN", file_types_message(*accepted)));
  return std::move(*type);
}

// Under the lock: no second copy of the digest, room in the draft; then the
// content (`write` stores it flushed under the temporary name and renames it
// to the digest), and the index.
template <class Write>
TasksResult<DraftFile> add_stored(const Drafts& d, const fsys::path& dir, DraftFile added, Write write) {
  // Held until the function returns, so that the duplicate test, the content and the index form
  // one step. Two adds of the same image cannot both pass the test.
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  if (std::any_of(index.begin(), index.end(), [&](const DraftFile& f) { return f.sha256 == added.sha256; }))
    return fail(tasks_error("DUPLICATE_FILE", "This image is already in the draft."));
  // Counts the usable entries only, so one whose file has vanished does not take up a place.
  if (index.size() >= kDraftMaxFiles)
    return fail(tasks_error("DRAFT_FULL", fmt::format("A draft holds at most {} files.", kDraftMaxFiles)));
  // Created only after the checks, so a refused add leaves no empty directory behind.
  QUELVO_TRY_VOID(create_dir(dir));
  // Content first, index second. If the process stops in between, the file is unlisted, and a
  // later add of the same image replaces it through its rename.
  QUELVO_TRY_VOID(write(added.sha256 + ".part", added.sha256));
  index.push_back(added);
  if (auto r = draft_index_write(dir, index); !r) {
    // No index entry lists it: the content would only take room (on a
    // full disk, the room the next write needs).
    remove_quietly(dir / added.sha256);
    return fail(std::move(r).error());
  }
  return added;
}

// Reads exactly `out.size()` bytes at `offset` of `fd`.
TasksResult<> pread_all(int fd, std::span<char> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Leaves the descriptor's own position alone. It may return fewer bytes than asked, so the
    // loop carries on from done: of 10 bytes, a first read of 4 leaves 6 to fetch at offset + 4.
    ssize_t r = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(draft_io_error(std::strerror(errno)));
    // Zero means the end of the file. Without this test, a source shorter than promised would keep
    // the loop running for ever.
    if (r == 0) return fail(draft_io_error("the file ended early"));
    done += static_cast<std::size_t>(r);
  }
  return {};
}

// Copies the source into `temp` in `dir` (in the kernel where it can),
// flushes it and renames it to `final_name`; on failure the temporary goes.
TasksResult<> copy_synced(DraftSource source, const fsys::path& dir, const std::string& temp,
                          const std::string& final_name) {
  const fsys::path path = dir / temp;
  // O_TRUNC lets the copy start over on a temporary file left by an interrupted one.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail(io_errno());
  // Taking the error as an argument means that io_errno() has read errno before close and remove
  // can change it. It closes out, so it must not be called once out is closed.
  auto failed = [&](TasksError e) -> TasksResult<> {
    ::close(out);
    remove_quietly(path);
    return fail(std::move(e));
  };
  auto failed_os = [&] { return failed(io_errno()); };
  std::uint64_t done = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  while (done < source.size) {
    // Steps of at most 1 MiB: a source of 2.5 MiB goes in pieces of 1, 1 and 0.5.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(source.size - done, 1 << 20));
    if (in_kernel) {
      // An explicit offset leaves the source descriptor's position alone and ties each step to
      // done, while out moves along with what is written. The fallback can therefore take over
      // midway, at the same done.
      loff_t from = static_cast<loff_t>(done);
      ssize_t n = ::copy_file_range(source.fd, &from, out, nullptr, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return failed(draft_io_error("the file ended early"));
      // These four codes mean that the kernel does not offer this copy for the two files, so the
      // loop goes on through a buffer. Any other error ends the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return failed_os();
      in_kernel = false;  // across file systems, or not offered here
    }
    buffer.resize(want);
    if (auto r = pread_all(source.fd, buffer, done); !r) return failed(std::move(r).error());
    if (!fdio::write_all(out, std::string_view(buffer.data(), want))) return failed_os();
    done += want;
  }
  // Flushed before the rename, so that after a crash the final name does not stand for content
  // that never reached the disk.
  if (::fsync(out) != 0) return failed_os();
  // Does not go through failed(), which would close the descriptor a second time.
  if (::close(out) != 0) {
    TasksError e = io_errno();
    remove_quietly(path);
    return fail(std::move(e));
  }
  if (auto r = fs::rename_synced(path, dir / final_name); !r) {
    remove_quietly(path);
    return fail(io(r.error()));
  }
  return {};
}

}  // namespace

TasksResult<DraftFile> draft_file_add(const Drafts& d, std::string_view assignment_id, std::string_view bytes,
                                      const std::optional<std::vector<std::string>>& file_types) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  std::string type = QUELVO_TRY(add_precheck(bytes.size(), bytes, file_types));
  // Type and digest are settled before add_stored takes the lock, which is then held only for the
  // index and the write.
  DraftFile added{sha256_hex(bytes), bytes.size(), std::move(type)};
  return add_stored(d, dir, std::move(added), [&](const std::string& temp, const std::string& name) {
    return atomic_write(dir, temp, name, bytes);
  });
}

TasksResult<DraftFile> draft_file_add(const Drafts& d, std::string_view assignment_id, DraftSource source,
                                      const std::optional<std::vector<std::string>>& file_types) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  // Twelve bytes are as far as image_mime_sniff looks. An empty source gives an empty head and is
  // refused for its type. An oversized one is not read at all; the head stays zero bytes and
  // add_precheck refuses the size.
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(source.size, 12)), '\0');
  if (source.size <= kDraftMaxFileBytes) QUELVO_TRY_VOID(pread_all(source.fd, head, 0));
  std::string type = QUELVO_TRY(add_precheck(source.size, head, file_types));
  crypto::Sha256 hash;
  std::vector<char> piece;
  // Hashed in pieces of at most 1 MiB, so memory does not grow with the image. The digest is
  // needed before the copy, since it decides both the duplicate test and the file name.
  for (std::uint64_t at = 0; at < source.size;) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(source.size - at, 1 << 20)));
    QUELVO_TRY_VOID(pread_all(source.fd, piece, at));
    hash.update(crypto::bytes_of(std::string_view(piece.data(), piece.size())));
    at += piece.size();
  }
  DraftFile added{hex::encode(hash.finish()), source.size, std::move(type)};
  return add_stored(d, dir, std::move(added), [&](const std::string& temp, const std::string& name) {
    return copy_synced(source, dir, temp, name);
  });
}

TasksResult<std::string> draft_file_read(const Drafts& d, std::string_view assignment_id, std::string_view sha256) {
  fsys::path path = QUELVO_TRY(listed_content(d, assignment_id, sha256));
  std::error_code ec;
  auto size = fsys::file_size(path, ec);
  if (ec) return fail(io(ec));
  // Tested ahead of the read, so that a file over the ceiling gets its own message and is not
  // loaded.
  if (size > kDraftMaxFileBytes) return fail(too_big_on_disk());
  auto bytes = fs::read_file(path, kDraftMaxFileBytes);
  if (!bytes) return fail(io(bytes.error()));
  // The name is the digest, so comparing the two reveals content that changed on disk after it was
  // added. The read functions below skip this step.
  if (sha256_hex(*bytes) != sha256) return fail(tasks_error("INTERNAL", "draft file no longer matches its digest"));
  return std::move(*bytes);
}

namespace {

// Runs `read(fd, size)` on the listed file, opened once and measured on the
// descriptor, so the size checked is that of the file read.
template <class Read>
auto with_listed_file(const Drafts& d, std::string_view assignment_id, std::string_view sha256, Read read)
    -> decltype(read(0, std::uint64_t{})) {
  // The lock is released before this returns, so the file may be removed before it is opened, and
  // the open then fails with an i/o error. Once open, it stays readable even if its name is
  // deleted.
  fsys::path path = QUELVO_TRY(listed_content(d, assignment_id, sha256));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(draft_io_error(std::strerror(errno)));
  // Closes the descriptor on each return below, after read has run as well, so read must neither
  // close it nor keep it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(draft_io_error(std::strerror(errno)));
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kDraftMaxFileBytes) return fail(too_big_on_disk());
  return read(fd, size);
}

}  // namespace

TasksResult<std::vector<std::uint8_t>> draft_file_read_unchecked(const Drafts& d, std::string_view assignment_id,
                                                                 std::string_view sha256) {
  return with_listed_file(
      d, assignment_id, sha256, [](int fd, std::uint64_t size) -> TasksResult<std::vector<std::uint8_t>> {
        // One byte more than the size, so that a file that grew since is noticed.
        std::vector<std::uint8_t> out(size + 1);
        std::uint64_t done = 0;
        for (;;) {
          // For a size of 10 the buffer holds 11 bytes. After the expected 10, one byte of room is
          // left, so the next read answers 0 at the end of the file or 1 if it grew. Without the
          // spare byte it would ask for 0 bytes and get 0 either way.
          ssize_t r = ::read(fd, out.data() + done, out.size() - done);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) return fail(draft_io_error(std::strerror(errno)));
          if (r == 0) break;
          done += static_cast<std::uint64_t>(r);
          if (done > size) return fail(draft_io_error("the file grew while it was read"));
        }
        // Cuts off the spare byte. A file that came out shorter than measured is returned at the
        // length read.
        out.resize(done);
        return out;
      });
}

TasksResult<DraftChunk> draft_file_read_chunk(const Drafts& d, std::string_view assignment_id,
                                              std::string_view sha256, std::uint64_t offset, std::uint64_t length) {
  return with_listed_file(d, assignment_id, sha256, [&](int fd, std::uint64_t size) -> TasksResult<DraftChunk> {
    if (offset > size) return fail(tasks_error("BAD_ARGUMENT", "offset is past the end of the file"));
    // The test above keeps size - offset from wrapping, and no sum of offset and length is formed
    // that could overflow. With size 100, offset 90 and length 50, n is 10. An offset equal to the
    // size gives an empty chunk, not an error.
    std::uint64_t n = std::min(length, size - offset);
    DraftChunk out{std::string(n, '\0'), size};
    QUELVO_TRY_VOID(pread_all(fd, out.bytes, offset));
    return out;
  });
}

TasksResult<> draft_file_remove(const Drafts& d, std::string_view assignment_id, std::string_view sha256) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  QUELVO_TRY_VOID(check_sha256(sha256));
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  auto before = index.size();
  std::erase_if(index, [&](const DraftFile& f) { return f.sha256 == sha256; });
  // Rewritten only if an entry went. The index comes before the files, so that a stop in between
  // leaves an unlisted file and not an entry without content.
  if (index.size() != before) QUELVO_TRY_VOID(draft_index_write(dir, index));
  std::string name(sha256);
  // Files kept beside the image under its digest. Failing to remove them is ignored; failing to
  // remove the image itself is reported below.
  for (const char* suffix : {".text.json", ".tries", ".up"}) remove_quietly(dir / (name + suffix));
  std::error_code ec;
  fsys::remove(dir / name, ec);
  // A file already gone is no error, so removing the same digest twice succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(io(ec));
  return {};
}

TasksResult<> draft_order_set(const Drafts& d, std::string_view assignment_id, const std::vector<std::string>& order) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  for (const std::string& s : order) QUELVO_TRY_VOID(check_sha256(s));
  auto guard = d.lock();
  auto index = QUELVO_TRY(draft_index_read(dir));
  TasksError bad = tasks_error("BAD_ARGUMENT", "order must be a permutation of the files in the draft");
  // Equal length, no digest twice and each one found in the index together make a permutation. For
  // an index of A and B, the order A, A passes this test and fails the next. Nothing is written
  // until the whole order has passed.
  if (order.size() != index.size()) return fail(bad);
  std::vector<DraftFile> reordered;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i), order[i]) !=
        order.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(bad);
    auto it = std::find_if(index.begin(), index.end(), [&](const DraftFile& f) { return f.sha256 == order[i]; });
    if (it == index.end()) return fail(bad);
    // The entry is copied from the index, so its size and type come along unchanged.
    reordered.push_back(*it);
  }
  return draft_index_write(dir, reordered);
}

TasksResult<fsys::path> draft_file_path(const Drafts& d, std::string_view assignment_id, std::string_view sha256) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  QUELVO_TRY_VOID(check_sha256(sha256));
  // Builds the path only: no lock is taken and the index is not consulted, so the file need not
  // exist.
  return dir / std::string(sha256);
}

TasksResult<> draft_clear(const Drafts& d, std::string_view assignment_id) {
  fsys::path dir = QUELVO_TRY(draft_dir(d, assignment_id));
  auto guard = d.lock();
  // Takes the index, the images and the files beside them together. Under the lock, no add can be
  // halfway through at the time.
  return remove_tree(dir);
}

TasksResult<std::uint64_t> drafts_prune_inactive(const Drafts& d, const std::vector<std::string>& active_ids,
                                                 std::optional<fsys::file_time_type> cutoff) {
  // Folded to lowercase to match the folded directory names below. An id that is not a UUID cannot
  // name a draft directory and is left out.
  std::vector<std::string> active;
  for (const std::string& id : active_ids)
    if (is_uuid(id)) active.push_back(ascii_lower(id));
  auto guard = d.lock();
  std::error_code ec;
  fsys::directory_iterator it(d.root(), ec);
  if (ec) {
    // Without a root directory no draft has been stored, so there is nothing to prune.
    if (ec == std::errc::no_such_file_or_directory) return std::uint64_t{0};
    return fail(io(ec));
  }
  std::uint64_t removed = 0;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io(ec));
    const fsys::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    // Entries whose names are not UUIDs are no drafts and stay untouched.
    if (!is_utf8(name) || !is_uuid(name)) continue;
    // Looks at the entry itself and not at the target of a link, so a link with a UUID for a name
    // is no directory here and is left alone.
    auto st = entry.symlink_status(ec);
    if (ec) return fail(io(ec));
    if (!fsys::is_directory(st)) continue;
    if (std::find(active.begin(), active.end(), ascii_lower(name)) != active.end()) continue;
    if (cutoff) {
      auto written = fsys::last_write_time(entry.path(), ec);
      if (ec) return fail(io(ec));
      // An inactive draft written at or after the cutoff stays. A directory's write time moves
      // when an entry in it is created, renamed or removed, so adding an image or saving the index
      // renews it. Without a cutoff, age plays no part.
      if (written >= *cutoff) continue;
    }
    // A failure ends the run at once: drafts removed before it stay removed, and the caller gets
    // the error in place of the count.
    QUELVO_TRY_VOID(remove_tree(entry.path()));
    ++removed;
  }
  // When increment fails, it sets ec and moves the iterator to the end, so the loop simply stops.
  // This test keeps a listing that broke off from passing as a complete one.
  if (ec) return fail(io(ec));
  return removed;
}

}  // namespace quelvo::tasks
