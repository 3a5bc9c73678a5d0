/*
 * Reads and writes the text of a desktop selection through GTK. A call made on the main loop does
 * its work at once; from another thread the work is queued there and the caller blocks on a shared
 * Answer for up to kMainLoopLimit. Reading asks the selection's owner for its text, while writing
 * installs an Offer that GTK keeps and serves whenever the text is requested. Failures come back
 * as a message, and a selection without text reads as an empty optional.
 */
#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {
namespace {

constexpr auto kMainLoopLimit = std::chrono::seconds(2);
constexpr char kPrivateHint[] = "x-kde-passwordManagerHint";
constexpr char kPrivateValue[] = "secret";

// One answer handed from the main loop to the waiting caller. Shared, because a late answer may
// arrive after the caller gave up.
template <typename T>
struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;

  void set(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    done.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mutex);
    // The predicate covers an answer set before the wait began as well as spurious wake-ups; after
    // a timeout value is still empty.
    done.wait_for(lock, kMainLoopLimit, [&] { return value.has_value(); });
    return value;
  }
};

bool on_main_loop() { return g_main_context_is_owner(g_main_context_default()); }

// Runs fn on the main loop (in place when this is it).
void on_main(std::function<void()> fn) {
  if (on_main_loop()) return fn();
  auto* job = new std::function<void()>(std::move(fn));
  // Default priority puts the job among ordinary events, not behind them as idle priority would.
  // The destroy callback frees it once it has run.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GtkClipboard* clipboard_of(Selection which) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, which == Selection::primary ? GDK_SELECTION_PRIMARY
                                                                          : GDK_SELECTION_CLIPBOARD);
}

struct Offer {
  std::string text;
  bool private_text = false;
};

void give_offer(GtkClipboard*, GtkSelectionData* data, guint, gpointer p) {
  const auto* offer = static_cast<const Offer*>(p);
  if (gtk_selection_data_get_target(data) == gdk_atom_intern_static_string(kPrivateHint)) {
    // Six bytes in 8-bit units: sizeof counts 7 with the closing zero, which is left off.
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(kPrivateValue), sizeof kPrivateValue - 1);
    return;
  }
  gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
}

void drop_offer(GtkClipboard*, gpointer p) { delete static_cast<Offer*>(p); }

using TextAnswer = std::expected<std::optional<std::string>, std::string>;

}  // namespace

std::expected<std::optional<std::string>, std::string> selection_text(Selection which) {
  if (on_main_loop()) {
    GtkClipboard* clipboard = clipboard_of(which);
    if (!clipboard) return std::unexpected("no display");
    // Runs the loop itself until the text arrives, so other handlers may run during this call.
    // Blocking on an Answer here would stop the very loop that fills it.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }
  auto answer = std::make_shared<Answer<TextAnswer>>();
  on_main([which, answer] {
    GtkClipboard* clipboard = clipboard_of(which);
    if (!clipboard) return answer->set(std::unexpected("no display"));
    // The C callback takes one raw pointer, so a reference of its own goes on the heap. It keeps
    // the answer alive if the caller times out, and the callback frees it.
    auto* held = new std::shared_ptr<Answer<TextAnswer>>(answer);
    gtk_clipboard_request_text(
        clipboard,
        +[](GtkClipboard*, const gchar* text, gpointer p) {
          std::unique_ptr<std::shared_ptr<Answer<TextAnswer>>> a(static_cast<std::shared_ptr<Answer<TextAnswer>>*>(p));
          (*a)->set(text ? TextAnswer(std::string(text)) : TextAnswer(std::nullopt));
        },
        held);
  });
  auto got = answer->wait();
  if (!got) return std::unexpected("the clipboard did not answer");
  return *got;
}

std::expected<void, std::string> set_selection_text(Selection which, const std::string& text, bool private_text) {
  using Result = std::expected<void, std::string>;
  // Captures copies, because the job may run after the caller timed out and its text is gone.
  auto work = [which, text, private_text]() -> Result {
    GtkClipboard* clipboard = clipboard_of(which);
    if (!clipboard) return std::unexpected("no display");
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    if (private_text) gtk_target_list_add(list, gdk_atom_intern_static_string(kPrivateHint), 0, 1);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* offer = new Offer{text, private_text};
    const gboolean ok = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), give_offer,
                                                    drop_offer, offer);
    gtk_target_table_free(targets, count);
    // GTK calls drop_offer only for an offer it accepted, so a refused one is freed here.
    if (!ok) {
      delete offer;
      return std::unexpected("the clipboard could not be taken");
    }
    return {};
  };
  if (on_main_loop()) return work();
  auto answer = std::make_shared<Answer<Result>>();
  on_main([work, answer] { answer->set(work()); });
  auto got = answer->wait();
  if (!got) return std::unexpected("the clipboard did not answer");
  return *got;
}

}  // namespace platform
