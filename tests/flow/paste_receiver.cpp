// A text field in a window of its own for the paste tests: `paste_receiver TITLE entry|text FILE`.
// Writes "focus" to FILE once its window has the keyboard focus and then "text: ..." after every
// change, with line breaks written as "\n", so the test waits for lines instead of sleeping.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

FILE* out = nullptr;

void write_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

void report(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  write_line("text: " + escaped);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  write_line("focus");
  return FALSE;
}

void on_buffer_changed(GtkTextBuffer* b, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(b, &start, &end);
  gchar* t = gtk_text_buffer_get_text(b, &start, &end, FALSE);
  report(t);
  g_free(t);
}

void on_entry_changed(GtkEditable* e, gpointer) { report(gtk_entry_get_text(GTK_ENTRY(e))); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 4) return 2;
  out = std::fopen(argv[3], "a");
  if (!out) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  GtkWidget* field = nullptr;
  if (std::string(argv[2]) == "text") {
    field = gtk_text_view_new();
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)), "changed", G_CALLBACK(on_buffer_changed), nullptr);
  } else {
    field = gtk_entry_new();
    g_signal_connect(field, "changed", G_CALLBACK(on_entry_changed), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), field);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(field);
  gtk_main();
  std::fclose(out);
  return 0;
}
