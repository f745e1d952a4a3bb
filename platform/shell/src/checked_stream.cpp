/*
 * A GInputStream over shared bytes whose end is held back until checked_stream_settle gives the
 * outcome. Both read paths go through take, which hands out bytes while there are some and then
 * reports the end, the error or that the outcome is still open. An asynchronous read that meets
 * the open outcome is parked in the State, and settling completes it. No lock guards the State, so
 * reading and settling belong on one thread.
 */
#include "checked_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quelvo::shell {
namespace {

// `error` counts only once `settled` is true; until then an empty one does not mean the check
// passed.
struct State {
  std::shared_ptr<const Bytes> bytes;
  std::size_t offset = 0;
  bool settled = false;
  std::optional<std::string> error;
  GTask* waiting = nullptr;  // a read that reached the end before the outcome
};

}  // namespace
}  // namespace quelvo::shell

extern "C" {

struct QuelvoCheckedStream {
  GInputStream parent;
  quelvo::shell::State* state;
};

struct QuelvoCheckedStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QuelvoCheckedStream, quelvo_checked_stream, G_TYPE_INPUT_STREAM)

}  // extern "C"

namespace quelvo::shell {
namespace {

State& state_of(GInputStream* s) { return *reinterpret_cast<QuelvoCheckedStream*>(s)->state; }

// What a read of up to `count` bytes gets now: bytes, the end (0), an error,
// or nothing yet (-2) while the end waits for the check.
gssize take(State& st, void* buffer, gsize count, GError** error) {
  // With 10 bytes and a count of 4, reads give 4, 4 and 2; the next gives -2 until the outcome is
  // known, then 0 or -1.
  const std::size_t size = st.bytes->size();
  if (st.offset < size) {
    const std::size_t n = std::min<std::size_t>(count, size - st.offset);
    std::memcpy(buffer, st.bytes->data() + st.offset, n);
    st.offset += n;
    return static_cast<gssize>(n);
  }
  if (!st.settled) return -2;
  if (st.error) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", st.error->c_str());
    return -1;
  }
  return 0;
}

gssize read_now(GInputStream* s, void* buffer, gsize count, GCancellable*, GError** error) {
  gssize n = take(state_of(s), buffer, count, error);
  if (n == -2) {
    // Only the asynchronous read may wait for the outcome.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the answer is still being checked");
    return -1;
  }
  return n;
}

void read_later(GInputStream* s, void* buffer, gsize count, int priority, GCancellable* cancellable,
                GAsyncReadyCallback done, gpointer user) {
  GTask* task = g_task_new(s, cancellable, done, user);
  g_task_set_priority(task, priority);
  State& st = state_of(s);
  GError* error = nullptr;
  gssize n = take(st, buffer, count, &error);
  if (n == -2) {
    // The task's reference passes to the State, so this path skips the unref below. The task in
    // turn holds the stream, which keeps the State alive until the read is answered.
    st.waiting = task;  // answered by the outcome
    return;
  }
  if (n < 0) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, n);
  }
  g_object_unref(task);
}

gssize read_done(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

// Closing has nothing to release: the bytes stay with the State until the stream is finalized.
gboolean close_now(GInputStream*, GCancellable*, GError**) { return TRUE; }

}  // namespace
}  // namespace quelvo::shell

extern "C" {

static void quelvo_checked_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QuelvoCheckedStream*>(object);
  delete self->state;  // a waiting read holds the stream, so none is left here
  G_OBJECT_CLASS(quelvo_checked_stream_parent_class)->finalize(object);
}

static void quelvo_checked_stream_class_init(QuelvoCheckedStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = quelvo_checked_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = quelvo::shell::read_now;
  input->read_async = quelvo::shell::read_later;
  input->read_finish = quelvo::shell::read_done;
  input->close_fn = quelvo::shell::close_now;
}

static void quelvo_checked_stream_init(QuelvoCheckedStream* self) { self->state = new quelvo::shell::State; }

}  // extern "C"

namespace quelvo::shell {

GInputStream* checked_stream_new(std::shared_ptr<const Bytes> bytes) {
  auto* s = static_cast<QuelvoCheckedStream*>(g_object_new(quelvo_checked_stream_get_type(), nullptr));
  // Must not be null, since every read asks the bytes for their size.
  s->state->bytes = std::move(bytes);
  return G_INPUT_STREAM(s);
}

void checked_stream_settle(GInputStream* stream, std::optional<std::string> error) {
  State& st = state_of(stream);
  // The first outcome stands; a second call changes nothing.
  if (st.settled) return;
  st.settled = true;
  st.error = std::move(error);
  // Emptied before the task is answered, so the slot is free should the reader's callback start
  // another read.
  GTask* task = std::exchange(st.waiting, nullptr);
  if (task == nullptr) return;
  if (st.error) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", st.error->c_str());
  } else {
    // Zero is the end of the stream: the read was parked only after the last byte had been handed
    // out.
    g_task_return_int(task, 0);
  }
  // Drops the reference read_later left with the State.
  g_object_unref(task);
}

}  // namespace quelvo::shell
