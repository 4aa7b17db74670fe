/*
 * Registers a GObject subclass of GStreamer's RTP header extension and hands out instances of it.
 * The first call to make_playout_delay_extension registers the type, and class init then installs
 * the callbacks and the URI that the base class works through. Instances carry no state of their
 * own, so each write puts out the same three zero bytes.
 */
#include "media/playout_delay.hpp"

#include "media/sdp_offer.hpp"

namespace {

// The parent struct must stay the first member: GObject casts between the two types by address.
struct QuorinPlayoutDelayExt {
  GstRTPHeaderExtension parent;
};
struct QuorinPlayoutDelayExtClass {
  GstRTPHeaderExtensionClass parent_class;
};

// 12 bits minimum delay, 12 bits maximum delay, in units of 10 ms: all zero.
constexpr gsize kPayloadSize = 3;

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return kPayloadSize; }

gssize write_delay(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                   guint8* data, gsize size) {
  // A negative return tells the base class that nothing was written.
  if (size < kPayloadSize) return -1;
  data[0] = data[1] = data[2] = 0;
  return static_cast<gssize>(kPayloadSize);
}

gboolean read_delay(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize,
                    GstBuffer*) {
  return TRUE;  // a sender reads nothing
}

}  // namespace

extern "C" {
G_DEFINE_TYPE(QuorinPlayoutDelayExt, quorin_playout_delay_ext, GST_TYPE_RTP_HEADER_EXTENSION)
}

static void quorin_playout_delay_ext_class_init(QuorinPlayoutDelayExtClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = supported_flags;
  ext->get_max_size = max_size;
  ext->write = write_delay;
  ext->read = read_delay;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to render frames at once", "Quorin");
  // Static because the class keeps the pointer it is given; the string also supplies the
  // terminating NUL the C call needs.
  static const std::string uri(quorin::media::kPlayoutDelayUri);
  gst_rtp_header_extension_class_set_uri(ext, uri.c_str());
}

static void quorin_playout_delay_ext_init(QuorinPlayoutDelayExt*) {}

namespace quorin::media {

GstRTPHeaderExtension* make_playout_delay_extension() {
  auto* ext = static_cast<GstRTPHeaderExtension*>(
      g_object_new(quorin_playout_delay_ext_get_type(), nullptr));
  // A new GstObject starts with a floating reference; sinking it makes that one the caller's own.
  gst_object_ref_sink(ext);
  return ext;
}

}  // namespace quorin::media
