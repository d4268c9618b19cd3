/*
 * Shows the page in a WebKit view and carries traffic both ways. Page messages reach onMessage,
 * which turns them into text values for the handler given to create; scripts go back through
 * evaluate, from any thread, or evaluateForResult when an answer is wanted. create must succeed
 * before load does anything, and each finished load starts the page's requests by evaluating
 * test(). The signal handlers keep a plain pointer to the host, so it must stay in place while the
 * view can still emit signals.
 */
#include "app/gtk/page_host.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "app/core/diagnostics.h"

namespace orvessa::gtk {
namespace {

// These become the view's size request, which GTK treats as a minimum size.
constexpr int kPageWidth = 802;
constexpr int kPageHeight = 556;

// The page's body as text values; members that are not texts, numbers or booleans are left out.
MessageBody bodyOf(JSCValue* value) {
  MessageBody body;
  // A message that is no object, such as a bare string, gives an empty body.
  if (!value || !jsc_value_is_object(value)) return body;
  // The list is null when the object has no enumerable properties, hence the test of name in the
  // loop.
  gchar** names = jsc_value_object_enumerate_properties(value);
  for (gchar** name = names; name && *name; ++name) {
    JSCValue* member = jsc_value_object_get_property(value, *name);
    // Numbers and booleans become their JavaScript text: 5 gives "5", true gives "true". Nested
    // objects, arrays and null are skipped.
    if (member && (jsc_value_is_string(member) || jsc_value_is_number(member) || jsc_value_is_boolean(member))) {
      gchar* text = jsc_value_to_string(member);
      body[*name] = text ? text : "";
      // OPENSSL_cleanse rather than memset, which a compiler may drop when the memory is freed
      // right after.
      if (text) OPENSSL_cleanse(text, strlen(text));  // the value may be a PIN
      g_free(text);
    }
    if (member) g_object_unref(member);
  }
  g_strfreev(names);
  return body;
}

// Carries a script from another thread to the main loop. The script is a copy, but the host is
// only pointed to and must still exist when the idle callback runs.
struct PendingScript {
  PageHost* host;
  std::string script;
};

}  // namespace

// Asks the library loaded at run time, not the version macros of the headers it was built with.
std::string webEngineVersion() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// Gives back the reference that create took; without a successful create there is none.
PageHost::~PageHost() {
  if (view_) g_object_unref(view_);
}

bool PageHost::create(MessageHandler handler) {
  handler_ = std::move(handler);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the channel is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(content, "script-message-received::JKEventHandler", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "JKEventHandler");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  // The view holds its own reference to the content manager, so this one is given back whether or
  // not a view was made.
  g_object_unref(content);
  if (!view) return false;
  // Sinking the floating reference makes the host an owner, so view_ stays valid even when the
  // view is taken out of its container.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // The local page may read its neighbours in the Resources folder, nothing else.
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  gtk_widget_set_size_request(view, kPageWidth, kPageHeight);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  return true;
}

void PageHost::load(const std::filesystem::path& page) {
  if (!view_) return;
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing.
  if (!std::filesystem::is_regular_file(page, error)) return;
  // Needs an absolute path: a relative one gives null and nothing is loaded.
  gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  if (uri) webkit_web_view_load_uri(view_, uri);
  g_free(uri);
}

void PageHost::evaluate(const std::string& script) {
  // mainThread_ is the thread that constructed the host, so the host must be constructed on GTK's
  // main thread. Scripts from other threads wait for the main loop, so one evaluated directly on
  // the main thread can overtake them.
  if (std::this_thread::get_id() == mainThread_) {
    evaluateHere(script);
    return;
  }
  g_idle_add(
      [](gpointer data) -> gboolean {
        // Owning the script here frees it after its single run; G_SOURCE_REMOVE keeps the callback
        // from being called again.
        std::unique_ptr<PendingScript> pending(static_cast<PendingScript*>(data));
        pending->host->evaluateHere(pending->script);
        return G_SOURCE_REMOVE;
      },
      new PendingScript{this, script});
}

void PageHost::evaluateHere(const std::string& script) {
  // Traced before the view is checked, so a script is printed even when there is no view to run
  // it.
  if (trace_) printPageScript(script);
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// Unlike evaluate, this hands nothing over to the main thread, so call it there. `done` runs at
// once when there is no view, otherwise later from the main loop.
void PageHost::evaluateForResult(const std::string& script, std::function<void(std::string)> done) {
  if (!view_) {
    done({});
    return;
  }
  using Done = std::function<void(std::string)>;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // WebKit's C callback carries just one pointer, so the function travels on the heap and is
        // freed here after its call.
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        // A script that throws gives a null value and so "", while a JavaScript null gives the
        // text "null".
        if (value && !jsc_value_is_undefined(value)) {
          gchar* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
        }
        if (value) g_object_unref(value);
        (*callback)(text);
      },
      new Done(std::move(done)));
}

void PageHost::saveSnapshot(const std::filesystem::path& file, std::function<void(bool)> done) {
  if (!view_) {
    done(false);
    return;
  }
  struct Request {
    std::filesystem::path file;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // True only when WebKit gave an image and the whole file was written; a folder that does
        // not exist therefore ends in done(false).
        bool ok = surface && cairo_surface_write_to_png(surface, request->file.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface) cairo_surface_destroy(surface);
        request->done(ok);
      },
      new Request{file, std::move(done)});
}

void PageHost::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* host = static_cast<PageHost*>(self);
  MessageBody body = bodyOf(webkit_javascript_result_get_js_value(result));
  // The handler gets the body by reference and it is wiped as soon as the handler returns, so work
  // that goes on later needs its own copy.
  if (host->handler_) host->handler_(kMessageChannel, body);
  wipeSecrets(body);
}

void PageHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Every finished navigation, a reload of the page included, starts the page's own requests.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<PageHost*>(self)->evaluate("test()");
}

gboolean PageHost::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves other dialogs, such as prompts, to WebKit's own handling; TRUE at the end tells
  // WebKit that this one is taken care of.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* host = static_cast<PageHost*>(self);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* panel = gtk_message_dialog_new(host->panelParent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                            "%s", confirm ? "提示" : "警告");
  // The page's text goes through "%s", so a percent sign in it is shown and not read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(panel), "%s",
                                           webkit_script_dialog_get_message(dialog));
  if (confirm) {
    gtk_dialog_add_buttons(GTK_DIALOG(panel), "确认", GTK_RESPONSE_ACCEPT, "取消", GTK_RESPONSE_REJECT, nullptr);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(panel), "OK", GTK_RESPONSE_OK);
  }
  // The panel answers later; the page waits for it without blocking the main loop.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(panel, "response", G_CALLBACK(+[](GtkDialog* panel, gint response, gpointer data) {
                     auto* scriptDialog = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       // Only the first button confirms; closing the panel any other way does not.
                       webkit_script_dialog_confirm_set_confirmed(scriptDialog, response == GTK_RESPONSE_ACCEPT);
                     }
                     // The answer must be set before this, because closing lets the waiting script
                     // go on with it. The unref matches the ref taken before the panel was shown.
                     webkit_script_dialog_close(scriptDialog);
                     webkit_script_dialog_unref(scriptDialog);
                     gtk_widget_destroy(GTK_WIDGET(panel));
                   }),
                   dialog);
  gtk_widget_show(panel);
  return TRUE;
}

}  // namespace orvessa::gtk
