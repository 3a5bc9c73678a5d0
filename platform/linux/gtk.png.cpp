// PNG decoding through gdk-pixbuf, for the application icon.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/tray.h"

namespace platform {

namespace {

// Feeds the whole image to a loader that takes PNG only. The caller owns the returned reference;
// on null, error says why.
GdkPixbuf* load_pixbuf(std::string_view png, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) {
    error = "gdk-pixbuf has no PNG loader";
    return nullptr;
  }
  GError* e = nullptr;
  const bool fed = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &e);
  // A loader must be closed even after a failed write. No second error is asked for then, as e
  // already holds the first and must not be overwritten.
  const bool closed = gdk_pixbuf_loader_close(loader, fed ? &e : nullptr);
  GdkPixbuf* pixbuf = nullptr;
  if (fed && closed) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so this reference keeps it past the loader's release.
    if (pixbuf) g_object_ref(pixbuf);
  }
  if (!pixbuf) error = e ? e->message : "not a PNG image";
  if (e) g_error_free(e);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

std::expected<TrayImage, std::string> decode_png(std::string_view png) {
  std::string error;
  GdkPixbuf* loaded = load_pixbuf(png, error);
  if (!loaded) return std::unexpected("cannot decode the image: " + error);
  // Both branches yield a separate reference, so loaded can be released next; added alpha is fully
  // opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? GDK_PIXBUF(g_object_ref(loaded)) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    return std::unexpected(std::string("cannot decode the image: not 8-bit RGBA"));
  }
  TrayImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    // Rows may be padded: at width 3 and stride 16, row 2 starts at byte 32 but only 12 bytes are
    // copied, which leaves image.rgba tightly packed.
    const guchar* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    image.rgba.insert(image.rgba.end(), row, row + static_cast<size_t>(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

}  // namespace platform
