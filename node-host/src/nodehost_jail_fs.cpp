// quelvo_native_fs_jail: the jail's file guard opens a name with no symbolic
// link allowed anywhere on its way. Such a name is its own real path, so the
// one open both resolves it (no realpath, one readlink per component) and
// gives the call the very object that was checked.
//
// The bootstrap claims the functions once, before any bundle code runs, and
// withdraws the name; a second claim throws. The opens are for reading or
// for a path descriptor only, and close takes only what they opened.
#include "nodehost_jail_fs.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace quelvo::node_host {

namespace {

bool g_claimed = false;
// Descriptors the opens answered and close has not taken yet. Touched only
// on the bundle's JavaScript thread.
std::unordered_set<int>& owned() {
  static std::unordered_set<int> fds;
  return fds;
}

// The descriptor, or minus the error number (EINVAL for anything but an
// absolute name without a NUL; ELOOP when a link is on the way).
int open_plain(v8::Isolate* isolate, v8::Local<v8::Value> value, int flags) {
  if (!value->IsString()) return -EINVAL;
  v8::Local<v8::String> name = value.As<v8::String>();
  char buf[PATH_MAX];
  int length = name->Utf8Length(isolate);
  if (length <= 0) return -EINVAL;
  if (length >= PATH_MAX) return -ENAMETOOLONG;
  // Lone surrogates become U+FFFD, as the runtime's own path conversion makes them.
  name->WriteUtf8(isolate, buf, PATH_MAX, nullptr, v8::String::REPLACE_INVALID_UTF8 | v8::String::NO_NULL_TERMINATION);
  buf[length] = '\0';
  if (buf[0] != '/' || std::memchr(buf, '\0', static_cast<std::size_t>(length)) != nullptr) return -EINVAL;
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, buf, &how, sizeof how);
  if (fd < 0) return -errno;
  owned().insert(static_cast<int>(fd));
  return static_cast<int>(fd);
}

void answer(const v8::FunctionCallbackInfo<v8::Value>& info, int value) {
  info.GetReturnValue().Set(static_cast<std::int32_t>(value));
}

// pathFd(name): a path descriptor (O_PATH) of the name, for its stat.
void path_fd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  answer(info, info.Length() < 1 ? -EINVAL : open_plain(info.GetIsolate(), info[0], O_PATH));
}

// readFd(name): the name opened read-only, as the runtime opens flag "r".
void read_fd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  answer(info, info.Length() < 1 ? -EINVAL : open_plain(info.GetIsolate(), info[0], O_RDONLY));
}

// close(fd): 0, or minus the error number; EBADF for one it did not open.
void close_fd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() < 1 || !info[0]->IsInt32()) return answer(info, -EBADF);
  int fd = info[0].As<v8::Int32>()->Value();
  if (owned().erase(fd) == 0) return answer(info, -EBADF);
  answer(info, ::close(fd) == 0 ? 0 : -errno);
}

void throw_error(v8::Isolate* isolate, const char* text) {
  isolate->ThrowException(v8::Exception::Error(v8::String::NewFromUtf8(isolate, text).ToLocalChecked()));
}

bool set_function(v8::Local<v8::Context> context, v8::Local<v8::Object> target, const char* name,
                  v8::FunctionCallback fn) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Function> f;
  if (!v8::Function::New(context, fn).ToLocal(&f)) return false;
  return target->Set(context, v8::String::NewFromUtf8(isolate, name).ToLocalChecked(), f).FromMaybe(false);
}

// claim(): the functions, once per process.
void claim(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  if (g_claimed) return throw_error(isolate, "quelvo_native_fs_jail: already claimed");
  g_claimed = true;
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> fns = v8::Object::New(isolate);
  if (!set_function(context, fns, "pathFd", path_fd) || !set_function(context, fns, "readFd", read_fd) ||
      !set_function(context, fns, "close", close_fd)) {
    return;  // the failed Set left its exception pending
  }
  // The two answers after which realpath, walking the same links-free way,
  // fails too.
  for (auto [name, value] : {std::pair{"ENOENT", ENOENT}, std::pair{"ENOTDIR", ENOTDIR}}) {
    if (!fns->Set(context, v8::String::NewFromUtf8(isolate, name).ToLocalChecked(), v8::Integer::New(isolate, value))
             .FromMaybe(false)) {
      return;
    }
  }
  info.GetReturnValue().Set(fns);
}

void init_fs_jail(v8::Local<v8::Object> exports, v8::Local<v8::Value>, v8::Local<v8::Context> context, void* priv) {
  v8::Isolate* isolate = context->GetIsolate();
  if (isolate != static_cast<v8::Isolate*>(priv)) return throw_error(isolate, "No such module was linked: quelvo_native_fs_jail");
  set_function(context, exports, "claim", claim);
}

}  // namespace

void add_fs_jail_binding(node::Environment* env, v8::Isolate* isolate) {
  node::AddLinkedBinding(env, "quelvo_native_fs_jail", init_fs_jail, isolate);
}

}  // namespace quelvo::node_host
