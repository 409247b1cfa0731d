// A bare WebKitGTK window, 700 x 600, showing a one-line page: what any page
// in a web view costs before the program's own work. Started like the program
// (by WebKitWebDriver, with --automation), so the two first paints compare.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace {

// The signal handlers below are captureless lambdas turned into C function pointers, so the
// handler that hands the view to the automation session reaches it through this global. It is set
// before gtk_main starts dispatching events.
WebKitWebView* g_view = nullptr;

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::string_view(argv[i]) == "--automation";
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       // The session keeps its own reference to the info, so the one made here is
                       // dropped once it is set.
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Lumbrel");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }), nullptr);
                     }),
                     nullptr);
  }
  // Both properties can only be set at construction, hence g_object_new. An automation session
  // accepts only a view built as controlled by automation.
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                        automation ? TRUE : FALSE, nullptr));
  g_signal_connect(g_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The size is requested on the view, not the window: a window that can't be resized shrinks to
  // its content, so the page itself gets 700 x 600.
  gtk_widget_set_size_request(GTK_WIDGET(g_view), 700, 600);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(g_view, "<!doctype html><title>Lumbrel</title><p>Lumbrel</p>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
