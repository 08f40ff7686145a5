/*
 * Shows the embedded page in a GTK window and carries its calls to the bridge and back. run_window
 * wires everything to one Shell on its stack, whose address the callbacks receive, and then blocks
 * in the GTK main loop. Assets are answered through a custom URI scheme; a script message becomes
 * an app::Call, whose answer is posted back to the GTK thread. An optional self-test starts after
 * the page has loaded, runs a script, may take a snapshot, and ends by destroying the window,
 * which ends the loop.
 */
#include "window.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "dak/app/access.hpp"
#include "dak/app/json_input.hpp"

namespace dak::shell {

namespace {

constexpr const char* kScheme = "ferrox";
constexpr const char* kOrigin = "ferrox://app/";
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Defined before any page script runs; talks to the host through the script
// message handler "ferrox", whose reply is the answer as JSON text.
constexpr const char* kBridgeScript = R"js((function () {
  'use strict';
  var handler = window.webkit.messageHandlers.ferrox;
  function invoke(command, args) {
    return handler.postMessage({ command: String(command), args: args === undefined ? null : args })
      .then(function (text) {
        var answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw String(answer.error);
      });
  }
  Object.defineProperty(window, '__FERROX_BRIDGE__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)js";

// Calls made through the page's own bridge by the self-test.
constexpr const char* kSelfTestScript = R"js(
const bridge = window.__FERROX_BRIDGE__;
const out = { hasBridge: !!bridge, rootChildren: document.getElementById('root').childElementCount,
              documentTitle: document.title, location: location.href,
              styleSheets: Array.from(document.styleSheets).map(function (s) {
                try { return s.cssRules.length; } catch (e) { return -1; } }) };
async function attempt(command, args) {
  try { return { ok: true, value: await bridge.invoke(command, args) }; }
  catch (e) { return { ok: false, error: e, errorType: typeof e }; }
}
out.links = Array.from(document.querySelectorAll('link')).map(function (l) { return l.href + ' ' + !!l.sheet; });
try { out.cssFetch = (await (await fetch(document.querySelector('link').href)).text()).length; } catch (e) { out.cssFetch = String(e); }
// Nothing listens on port 1: the failure comes back as a string.
out.checkLoginUnreachable = await attempt('check_login', { login: { host: '127.0.0.1', port: 1, user: 'u',
                                          password: 'p', certPath: '', useProxy: false, proxyUrl: null } });
if (typeof selfTestLogin === 'string') {
  out.checkLogin = await attempt('check_login', { login: JSON.parse(selfTestLogin) });
}
out.unknown = await attempt('no_such_command', {});
out.setTitle = await attempt('plugin:window|set_title', { value: 'x' });
const rid = await attempt('plugin:store|load', { path: 'persistance.json', autoSave: true });
out.storeLoad = rid;
out.storeSet = await attempt('plugin:store|set', { rid: rid.value, key: 'selfTest', value: { n: 1 } });
out.storeEntries = await attempt('plugin:store|entries', { rid: rid.value });
// Arguments nested far deeper than any real call are refused by the host.
let deep = 1;
for (let i = 0; i < 10000; i++) deep = [deep];
out.deep = await bridge.invoke('no_such_command', deep).then(function () { return 'answered'; },
                                                                function (e) { return String(e && e.message || e); });
out.parallel = await Promise.all([attempt('list_srs', {}), attempt('list_owners', {}), attempt('add_srs', {})]);
// The window shows our page only: no new windows, no navigation elsewhere
// (a local address, so that nothing leaves the machine if it failed).
out.windowOpened = window.open('http://127.0.0.1:9/') !== null;
location.assign('http://127.0.0.1:9/away');
await new Promise(function (resolve) { setTimeout(resolve, 700); });
out.locationAfterNavigation = location.href;
return JSON.stringify(out);
)js";

// State shared by the callbacks, which get it as a raw pointer. It lives in run_window's frame and
// must outlast the main loop. The bridge and the assets are borrowed from the caller, while the
// options are a copy.
struct Shell {
    app::Bridge& bridge;
    const app::FrontendAssetSet& assets;
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool self_test_started = false;
    std::string report;
};

// Builds the envelope that the bridge script unpacks. A successful answer's text must already be
// JSON, as it is pasted in unquoted: [1] gives {"ok":true,"value":[1]}. A failure's text is plain
// and gets quoted and escaped here, with invalid UTF-8 replaced because dump would otherwise
// throw.
std::string answer_json(const app::Answer& answer) {
    if (answer.ok) {
        return "{\"ok\":true,\"value\":" + answer.text + "}";
    }
    return "{\"ok\":false,\"error\":" +
           app::Json(answer.text).dump(-1, ' ', false, app::Json::error_handler_t::replace) + "}";
}

// Answers a request for the app's scheme from the embedded assets. The query is dropped before the
// lookup, so /index.html?x=1 finds /index.html, and an empty path or / means the index page. An
// unknown path ends the request with a not-found error.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string path(app::strip_query(webkit_uri_scheme_request_get_path(request)));
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    auto bytes = shell->assets.get(path);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Moved to the heap because WebKit reads the stream after this function has returned.
    auto* copy = new std::string(std::move(*bytes));
    // The bytes own the string until the stream is done with it.
    GBytes* owned = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(owned);
    // The stream holds its own reference to the bytes, so copy is still valid for the size below.
    g_bytes_unref(owned);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(copy->size()));
    std::string type(app::media_type(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The header set replaces what set_content_type said; with nosniff a
    // style sheet without its type would be dropped.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The response takes ownership of the headers, which is why they are not released here, unlike
    // the response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Checks a message from the page, turns it into an app::Call and hands it to the bridge. Returning
// TRUE tells WebKit that the message is handled, even when the reply comes later. Refused messages
// are answered at once with an error, which rejects the page's promise.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    app::Call call;
    std::optional<app::Json> args;
    // The result may be null when the value has no JSON form. It is then parsed as empty text,
    // which is not valid JSON, and so ends as a malformed call.
    gchar* text = jsc_value_to_json(value, 0);
    // The page's values come from outside: a deep one is refused before a
    // tree exists (the tree's copies would overflow the stack).
    auto parsed = app::parse_json_input(text != nullptr ? text : "");
    g_free(text);
    // Excessive depth is told from other parse errors by its message text, so the parser and
    // too_deep_text must keep using the same wording.
    if (!parsed && parsed.error().message() == app::too_deep_text()) {
        auto refusal = "bridge: " + app::too_deep_text();
        webkit_script_message_reply_return_error_message(reply, refusal.c_str());
        return TRUE;
    }
    // The order matters: the parse result is tested before it is dereferenced, and contains runs
    // before the subscript, which would insert a null for a missing key.
    if (!parsed || !parsed->is_object() || !parsed->contains("command") || !(*parsed)["command"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
        return TRUE;
    }
    call.command = (*parsed)["command"].get<std::string>();
    auto found = parsed->find("args");
    // Missing args and an explicit null look the same to the command.
    call.args = found == parsed->end() ? app::Json(nullptr) : std::move(*found);
    // Only our own page can be shown (navigation elsewhere is refused), but
    // the check is made on the page's address all the same.
    const gchar* uri = webkit_web_view_get_uri(shell->view);
    // With no address the flag is false; the null test must come first because g_str_has_prefix
    // needs a string.
    call.caller = app::Caller{shell->options.label, uri != nullptr && g_str_has_prefix(uri, kOrigin)};
    // The reply and the script context are used after this handler returns, so a reference to each
    // is taken before invoke, which might resolve the call straight away. The posted callback
    // drops both.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    // Must be called exactly once for a call: a second run would release the same references
    // again, and without a run they would stay held and the page's promise would stay open.
    call.resolve = [reply, context](app::Answer answer) {
        struct Pending {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
            std::string json;
        };
        auto* pending = new Pending{reply, context, answer_json(answer)};
        // Replies go out on the GTK thread, whichever thread finished the call.
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                // Takes ownership of the posted block, so it is freed once the reply has been
                // sent.
                std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
                JSCValue* result = jsc_value_new_string(pending->context, pending->json.c_str());
                webkit_script_message_reply_return_value(pending->reply, result);
                g_object_unref(result);
                webkit_script_message_reply_unref(pending->reply);
                g_object_unref(pending->context);
                return G_SOURCE_REMOVE;
            },
            pending);
    };
    shell->bridge.invoke(std::move(call));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The window shows our own page and nothing else; a new window is never opened.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !g_str_has_prefix(uri, kOrigin)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Last step of the self-test on its paths with and without a snapshot. The temporary stream closes
// at the end of its statement, so the report is written out before the window goes. Destroying the
// window emits "destroy", which quits the main loop and lets run_window return.
void finish_self_test(Shell* shell) {
    if (shell->options.self_test_report) {
        std::ofstream(*shell->options.self_test_report) << shell->report;
    }
    gtk_widget_destroy(shell->window);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface != nullptr) {
        // The path is set whenever this callback runs, because on_self_test_done asks for a
        // snapshot only in that case.
        cairo_surface_write_to_png(surface, shell->options.self_test_snapshot->c_str());
        cairo_surface_destroy(surface);
    } else if (error != nullptr) {
        std::fprintf(stderr, "ferrox: snapshot failed: %s\n", error->message);
        g_error_free(error);
    }
    // Also reached after a failed snapshot, so the report is still written and the program does
    // not hang.
    finish_self_test(shell);
}

void on_self_test_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    app::Json report = app::Json::object();
    if (value != nullptr) {
        gchar* text = jsc_value_to_string(value);
        // The script returns its results as JSON text. If that cannot be parsed, the parser's
        // message takes the place of the page's results.
        auto page = app::parse_json_input(text != nullptr ? text : "null");
        report["page"] = page ? std::move(*page) : app::Json(page.error().message());
        g_free(text);
        g_object_unref(value);
    } else {
        report["scriptError"] = error != nullptr ? error->message : "unknown";
        if (error != nullptr) g_error_free(error);
    }
    report["windowTitle"] = gtk_window_get_title(GTK_WINDOW(shell->window));
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(shell->window), &width, &height);
    report["width"] = width;
    report["height"] = height;
    report["label"] = shell->options.label;
    // Kept in the shell because a snapshot finishes later, in another callback that writes the
    // report.
    shell->report = report.dump(2, ' ', false, app::Json::error_handler_t::replace);
    if (shell->options.self_test_snapshot) {
        webkit_web_view_get_snapshot(shell->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, on_snapshot, shell);
    } else {
        finish_self_test(shell);
    }
}

gboolean start_self_test(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Stays null without a login record. The script then sees no selfTestLogin, and its typeof
    // test skips that check without throwing.
    GVariant* arguments = nullptr;
    if (shell->options.self_test_login) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        // The dictionary key becomes the name of a variable inside the script.
        g_variant_builder_add(&builder, "{sv}", "selfTestLogin",
                              g_variant_new_string(shell->options.self_test_login->c_str()));
        arguments = g_variant_builder_end(&builder);
    }
    // The length -1 marks the text as null-terminated. The null world name selects the page's own
    // script world, where the injected bridge object can be seen.
    webkit_web_view_call_async_javascript_function(shell->view, kSelfTestScript, -1, arguments, nullptr, nullptr,
                                                   nullptr, on_self_test_done, shell);
    // Makes the timeout fire once instead of repeating.
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // The flag keeps a further finished load, such as a reload, from starting a second run. A
    // report or a snapshot path starts the test; a login record alone does not.
    if (event == WEBKIT_LOAD_FINISHED && !shell->self_test_started &&
        (shell->options.self_test_report || shell->options.self_test_snapshot)) {
        shell->self_test_started = true;
        // Give the page's first render and its settings read a moment.
        g_timeout_add(1500, start_self_test, shell);
    }
}

// The set-up hook: title the window "main" with the product and version.
bool set_up(Shell& shell) {
    // run_window must have stored the window and the view before this runs. Any label but "main"
    // fails here as well, and run_window then returns 101.
    if (shell.options.label != "main" || shell.window == nullptr || shell.view == nullptr) {
        std::fprintf(stderr, "Missing main window\n");
        return false;
    }
    gtk_window_set_title(GTK_WINDOW(shell.window), app::window_title(app::package_info()).c_str());
    return true;
}

} // namespace

bool open_display() { return gtk_init_check(nullptr, nullptr) != FALSE; }

int run_window(app::Bridge& bridge, const app::FrontendAssetSet& assets, const WindowOptions& options) {
    if (!open_display()) {
        std::fprintf(stderr, "running the application failed: cannot open the display; start with --http-host to "
                             "use the page in a browser on this machine\n");
        return 101;
    }
    // Made before any callback is registered, since its address is their user data.
    Shell shell{bridge, assets, options};

    WebKitWebContext* context = webkit_web_context_new();
    // The handler must be in place before the first load, which uses this scheme. No destroy
    // function is given because the shell is not heap-owned.
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // listener.
    g_signal_connect(content, "script-message-with-reply-received::ferrox", G_CALLBACK(on_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ferrox", nullptr);

    // The context and the content manager can be set only at construction, hence g_object_new with
    // properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    shell.view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(shell.window), "Ferrox");
    gtk_window_set_default_size(GTK_WINDOW(shell.window), 800, 600);
    gtk_window_set_resizable(GTK_WINDOW(shell.window), TRUE);
    // The container takes over the view's floating reference, so destroying the window also
    // disposes of the view.
    gtk_container_add(GTK_CONTAINER(shell.window), view);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // Runs before the page is loaded or shown, so a failed set-up leaves no page running.
    if (!set_up(shell)) {
        return 101;
    }
    // Must start with kOrigin, or on_decide_policy would refuse the first load too.
    webkit_web_view_load_uri(shell.view, "ferrox://app/index.html");
    gtk_widget_show_all(shell.window);
    // Blocks until the window is destroyed; the shell stays alive for the callbacks meanwhile.
    gtk_main();
    g_object_unref(content);
    g_object_unref(context);
    return 0;
}

} // namespace dak::shell
