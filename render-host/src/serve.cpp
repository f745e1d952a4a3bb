#include "serve.h"

#include <webkit2/webkit2.h>

namespace quelvo::render_host {
namespace {

// The script's JSON text, or the error text of a failed run.
using Extraction = Result<std::string, std::string>;

// Runs in the page's own world. An indirect eval hands back the script's
// completion value just as running it as a script does, and JSON.stringify
// then makes the JSON text inside the page, as the Windows web view does (a
// DOM node gives {}, functions are left out, toJSON is used, undefined gives
// null). A null answer means the page forbids eval (its content security
// policy): the caller then runs the script itself.
constexpr const char* kExtractBody = R"JS(let value;
try {
  value = (0, eval)(script);
} catch (e) {
  if (e instanceof EvalError) {
    try { (0, eval)("0"); } catch (_) { return null; }
  }
  throw e;
}
const text = JSON.stringify(value);
return text === undefined ? "null" : text;)JS";

struct ExtractCall : Pending<Extraction> {
  std::string script;
};

std::string take_string(JSCValue* v) {
  char* s = jsc_value_to_string(v);
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// The fallback run: WebKit hands the completion value over as a copy, which
// is then written as JSON. Values that cannot be copied out of the page (DOM
// nodes, functions) fail here with WebKit's error.
void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ExtractCall> call(static_cast<ExtractCall*>(data));
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (v == nullptr) {
    call->post(fail(error_record(error)));
    g_clear_error(&error);
    return;
  }
  JSCContext* cx = jsc_value_get_context(v);
  jsc_context_clear_exception(cx);
  char* json = jsc_value_to_json(v, 0);
  if (json != nullptr) {
    call->post(std::string(json));
    g_free(json);
  } else if (jsc_value_is_undefined(v)) {
    call->post(std::string("null"));
  } else {
    JSCException* ex = jsc_context_get_exception(cx);
    call->post(fail(error_record("JSCException", ex != nullptr ? jsc_exception_get_message(ex) : "not JSON")));
    jsc_context_clear_exception(cx);
  }
  g_object_unref(v);
}

void on_function_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ExtractCall> call(static_cast<ExtractCall*>(data));
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  if (v == nullptr) {
    call->post(fail(error_record(error)));
    g_clear_error(&error);
    return;
  }
  const bool has_text = jsc_value_is_string(v);
  std::string text = has_text ? take_string(v) : std::string();
  g_object_unref(v);
  if (has_text) {
    call->post(std::move(text));
    return;
  }
  if (call->mailbox.expired()) return;  // the request gave up waiting
  ExtractCall* again = call.release();
  webkit_web_view_evaluate_javascript(view, again->script.c_str(), -1, nullptr, nullptr, nullptr, on_script_done,
                                      again);
}

void start_extraction(WebKitWebView* view, const std::string& script, const Mailbox<Extraction>& mailbox) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "script", g_variant_new_string(script.c_str()));
  webkit_web_view_call_async_javascript_function(view, kExtractBody, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, on_function_done,
                                                 new ExtractCall{{mailbox}, script});
}

// Stops whatever the previous page still had going (a load of an earlier
// request that timed out, a move the page began by itself while no request
// ran), and lets the events that result pass before the next navigation
// listens: they belong to no request. The script round trip orders this
// after the stop. It is waited for even when the request has no time left:
// a load that an earlier request gave up on at once may not have reported
// its start yet, and a start that came in after this request's tracker was
// set would pass for this request's own. A page too busy to answer is not
// waited for long.
void settle_previous_page(WebKitWebView* view) {
  webkit_web_view_stop_loading(view);
  auto settled = make_mailbox<bool>();
  webkit_web_view_evaluate_javascript(
      view, "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending<bool>> pending(static_cast<Pending<bool>*>(data));
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
          g_object_unref(v);
        }
        pending->post(true);
      },
      new Pending<bool>{settled});
  render_pump_until(settled, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  pump_pending();
}

// The request itself: navigate, warm up, extract. Its waits end early once
// the page has made trouble; the caller then answers with that instead.
std::string serve_page(const Request& request, WebView& web) {
  const bool* trouble = &web.trouble.any;
  const TimePoint navigation_deadline = deadline_after(std::chrono::steady_clock::now(), request.timeout_ms);
  settle_previous_page(web.view);
  NavigationTracker tracker;
  web.tracker = &tracker;
  struct Detach {
    WebView& w;
    ~Detach() { w.tracker = nullptr; }
  } detach{web};
  webkit_web_view_load_uri(web.view, request.url.c_str());
  auto navigation = render_pump_until(tracker.mailbox, navigation_deadline, trouble);
  if (web.trouble.any) return {};
  if (!navigation) {
    render_end_web_process(web);
    return render_answer_error(timed_out_text("Navigation", request.timeout_ms));
  }
  if (!navigation->success) {
    return render_answer_error("Navigation error (WebErrorStatus " + std::to_string(navigation->web_error_status) +
                               ")");
  }
  web.tracker = nullptr;

  if (request.warmup_ms > 0) {
    auto never = make_mailbox<bool>();
    render_pump_until(never, deadline_after(std::chrono::steady_clock::now(), request.warmup_ms), trouble);
    if (web.trouble.any) return {};
  }

  auto extraction = make_mailbox<Extraction>();
  start_extraction(web.view, request.script, extraction);
  auto outcome =
      render_pump_until(extraction, deadline_after(std::chrono::steady_clock::now(), request.timeout_ms), trouble);
  if (web.trouble.any) return {};
  if (!outcome) {
    render_end_web_process(web);
    return render_answer_error(timed_out_text("Extraction", request.timeout_ms));
  }
  if (!*outcome) return render_answer_error("Extraction failed: " + outcome->error());
  return render_answer_value(**outcome);
}

}  // namespace

std::string render_serve_request(const Request& request, WebView& web) {
  set_block_resources(web, request.block_resources);
  if (!render_url_allowed(request.url)) return render_answer_error(kNavigationRefused);
  web.trouble = {};
  web.link_unresolved = false;
  check_memory(web);
  std::string answer = serve_page(request, web);
  // A link into a frame shows nothing here, so this is only waited out.
  await_followed_link(web, std::chrono::seconds(2));
  // The next request starts from about:blank, not from whatever this page
  // would go on doing; what the page did until it was left still counts.
  render_reset_page(web);
  hold_page_storage(web);
  if (web.trouble.download_refused) return render_answer_error(kDownloadRefused);
  if (web.trouble.memory_exceeded) return render_answer_error(memory_exceeded_text(web.memory_limit));
  return answer;
}

}  // namespace quelvo::render_host
