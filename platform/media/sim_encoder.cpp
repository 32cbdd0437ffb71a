// Media SDK stand-in: H.265 encoder (libx265) and OSD regions.
#include <x265.h>

#include <algorithm>
#include <cstring>

#include "platform/media/sim_internal.h"
#include "platform/simtime.h"

namespace mediasim::detail {

// Everything one running encoder owns. StartRecvPic opens it, encode_next reuses its buffers for
// each picture, and free_x265 is the deleter that StartRecvPic hands to the channel. `frame` holds
// the rendered NV12 picture, while `u` and `v` hold the chroma split out of it, because the
// encoder is fed planar I420.
struct X265State {
  x265_param* param = nullptr;
  x265_encoder* enc = nullptr;
  x265_picture* pic = nullptr;
  std::vector<std::uint8_t> u, v;
  std::vector<std::uint8_t> frame;
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// Also cleans up after open_x265 fails halfway, so each member may still be null. The encoder is
// closed before its parameters are freed.
void free_x265(X265State* x) {
  if (x == nullptr) return;
  if (x->enc != nullptr) {
    x265_nal* nals = nullptr;
    std::uint32_t n = 0;
    // A null input picture asks x265 to flush. The loop drops whatever comes out and ends on 0
    // (nothing left) or a negative error.
    while (x265_encoder_encode(x->enc, &nals, &n, nullptr, nullptr) > 0) {
    }
    x265_encoder_close(x->enc);
  }
  if (x->pic != nullptr) x265_picture_free(x->pic);
  if (x->param != nullptr) x265_param_free(x->param);
  delete x;
}

// Builds an encoder that returns each picture from the same call that took it in, which
// encode_next relies on when it stamps the output with the current index. Returns null on failure,
// with everything already freed.
X265State* open_x265(const ImpEncChnAttr& a) {
  auto* x = new X265State();
  x->param = x265_param_alloc();
  if (x->param == nullptr || x265_param_default_preset(x->param, "ultrafast", "zerolatency") < 0) {
    free_x265(x);
    return nullptr;
  }
  x265_param* p = x->param;
  p->sourceWidth = a.width;
  p->sourceHeight = a.height;
  p->fpsNum = static_cast<std::uint32_t>(a.fps_num);
  p->fpsDenom = static_cast<std::uint32_t>(a.fps_den);
  p->internalCsp = X265_CSP_I420;
  // Equal minimum and maximum intervals, with scene cut detection off, put a key frame at every
  // gop_len pictures whatever the content.
  p->keyframeMax = a.gop_len;
  p->keyframeMin = a.gop_len;
  p->scenecutThreshold = 0;
  // B-frames would make the encoder hold pictures back for reordering, and the output would no
  // longer belong to the picture just passed in.
  p->bframes = 0;
  p->bOpenGOP = 0;
  p->bRepeatHeaders = 1;  // VPS, SPS and PPS before every key frame
  p->bAnnexB = 1;
  p->bEmitInfoSEI = 0;
  p->logLevel = X265_LOG_NONE;
  // One frame thread and no worker pool keep the encoding in the calling thread, without the delay
  // of frame parallelism.
  p->frameNumThreads = 1;
  x265_param_parse(p, "pools", "none");
  if (a.rc_mode == IMP_ENC_RC_CBR) {
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = a.bitrate_kbps;
    p->rc.vbvMaxBitrate = a.bitrate_kbps;
    // The buffer size is in kbit, so using the bitrate figure allows one second of data: 2000 kbps
    // gives a 2000 kbit buffer.
    p->rc.vbvBufferSize = a.bitrate_kbps;
  } else {
    p->rc.rateControlMode = X265_RC_CQP;
    // SetDefaultParam does not check init_qp, so zero or a negative value arrives here and selects
    // 32.
    p->rc.qp = a.init_qp > 0 ? a.init_qp : 32;
  }
  x->enc = x265_encoder_open(p);
  x->pic = x265_picture_alloc();
  if (x->enc == nullptr || x->pic == nullptr) {
    free_x265(x);
    return nullptr;
  }
  // Fills in the picture's format fields from the parameters. The planes and strides are set for
  // each frame in encode_next.
  x265_picture_init(p, x->pic);
  const std::size_t cw = static_cast<std::size_t>(a.width / 2), ch = static_cast<std::size_t>(a.height / 2);
  x->u.resize(cw * ch);
  x->v.resize(cw * ch);
  // NV12 takes 1.5 bytes per pixel: 1920x1080 needs 3110400 bytes here, and 518400 in each of `u`
  // and `v`.
  x->frame.resize(static_cast<std::size_t>(a.width) * a.height * 3 / 2);
  return x;
}

bool enc_ok(int chn) { return chn >= 0 && chn < kEncChannels; }

// Copies into the ring in up to two pieces. With size 4096, wpos 4000 and len 200, 96 bytes go to
// the end, 104 to the start, and wpos becomes 104. len must not exceed the ring size; the free
// space check in encode_next ensures that.
void ring_write(EncChn& c, const std::uint8_t* data, std::uint32_t len) {
  const auto size = static_cast<std::uint32_t>(c.ring.size());
  std::uint32_t first = std::min(len, size - c.wpos);
  std::memcpy(c.ring.data() + c.wpos, data, first);
  if (first < len) std::memcpy(c.ring.data(), data + first, len - first);
  c.wpos = (c.wpos + len) % size;
}

// Encodes frame c.next_index of the bound source. The caller holds the lock.
bool encode_next(EncChn& c, int fs_chn, int osd_grp) {
  State& s = st();
  FsChn& f = s.fs[fs_chn];
  const std::int64_t period = frame_period_us(f.attr);
  // The index is used up even if the picture is then lost or fails, so a frame is not retried and
  // later ones keep their place in time.
  const std::uint32_t index = c.next_index++;
  X265State& x = *c.x265;
  bool night = s.running_mode == IMP_ISP_RUNNING_MODE_NIGHT;
  const int w = c.attr.width, h = c.attr.height;
  mediasim::render_frame(index, w, h, night, x.frame.data());
  if (osd_grp >= 0) blend_osd(osd_grp, x.frame.data(), w, h);
  // Copied after the overlay is drawn, so last_encoded_input returns the picture with its OSD,
  // still as NV12.
  c.input = x.frame;
  // NV12 to I420 for the encoder.
  const std::uint8_t* uv = x.frame.data() + static_cast<std::size_t>(w) * h;
  for (std::size_t i = 0; i < x.u.size(); ++i) {
    x.u[i] = uv[2 * i];
    x.v[i] = uv[2 * i + 1];
  }
  // The planes point straight into the buffers of X265State, so these must not be resized while
  // the picture is in use.
  x.pic->planes[0] = x.frame.data();
  x.pic->planes[1] = x.u.data();
  x.pic->planes[2] = x.v.data();
  x.pic->stride[0] = w;
  x.pic->stride[1] = w / 2;
  x.pic->stride[2] = w / 2;
  x.pic->pts = index;
  x265_nal* nals = nullptr;
  std::uint32_t nnal = 0;
  if (x265_encoder_encode(x.enc, &nals, &nnal, x.pic, nullptr) < 0) return false;
  if (nnal == 0) return true;
  std::uint32_t bytes = 0;
  for (std::uint32_t i = 0; i < nnal; ++i) bytes += nals[i].sizeBytes;
  // in_use covers both queued streams and those the caller has not released. With a 4096 byte ring
  // and 3000 in use, a 1200 byte picture exceeds the 1096 left and is dropped whole. The sequence
  // number advances only after this check, so a drop leaves no gap in it.
  if (bytes > c.ring.size() - c.in_use) return true;  // ring full: the picture is lost
  auto slot = std::make_unique<StreamSlot>();
  slot->seq = c.seq++;
  slot->bytes = bytes;
  // The stamp is the time the frame was due, not the time it was encoded: with t0 1000000, period
  // 40000 and index 3 it is 1120000.
  const std::int64_t ts = f.t0 + static_cast<std::int64_t>(index) * period;
  for (std::uint32_t i = 0; i < nnal; ++i) {
    // The offset must be taken before ring_write moves wpos. A pack may run past the end of the
    // ring and continue at offset 0, so readers need the ring size as well. The last value flags
    // the final pack of the picture.
    ImpEncPack p{c.wpos, nals[i].sizeBytes, ts, static_cast<int>(nals[i].type), i + 1 == nnal ? 1 : 0};
    ring_write(c, nals[i].payload, nals[i].sizeBytes);
    slot->packs.push_back(p);
  }
  c.in_use += bytes;
  c.ready.push_back(std::move(slot));
  return true;
}

// Waits up to timeout_ms (SDK time) for a stream. Holds `lk` on return.
bool wait_stream(Lock& lk, int chn, std::int64_t timeout_ms) {
  State& s = st();
  const std::int64_t deadline = platform::mono_us() + timeout_ms * 1000;
  for (;;) {
    EncChn& c = s.enc[chn];
    // Tested again on every pass, since another thread may stop or destroy the channel while the
    // lock is released for sleeping.
    if (!c.created || !c.receiving || !c.x265) return false;
    if (!c.ready.empty()) return true;
    int fs_chn = -1, osd = -1;
    std::int64_t now = platform::mono_us();
    // The order matters: fs_chn is a valid index only once encoder_source has succeeded.
    bool bound = c.grp >= 0 && encoder_source(c.grp, &fs_chn, &osd) && s.fs[fs_chn].enabled;
    std::int64_t due = deadline;
    if (bound) {
      FsChn& f = s.fs[fs_chn];
      const std::int64_t period = frame_period_us(f.attr);
      // Zero means the channel has just started. It joins the source's clock at the next frame
      // instead of encoding the past: 100000 us after t0 with a 40000 us period gives 100000 /
      // 40000 + 1 = 3, due at 120000.
      if (c.next_index == 0) c.next_index = static_cast<std::uint32_t>((now - f.t0) / period) + 1;
      due = f.t0 + static_cast<std::int64_t>(c.next_index) * period;
      if (due <= now) {
        if (!encode_next(c, fs_chn, osd)) return false;
        continue;
      }
    }
    if (now >= deadline) return false;
    // The lock is dropped so that other SDK calls can run during the wait. The sleep ends at the
    // next frame or the deadline, whichever is earlier, but lasts at least 100 us.
    lk.unlock();
    platform::sleep_us(std::max<std::int64_t>(std::min(due, deadline) - now, 100));
    lk.lock();
  }
}

}  // namespace

// Closes the encoder and puts the channel back to its default state, including the ring and both
// stream queues. The caller holds the lock.
void release_encoder(EncChn& c) {
  c.x265.reset();
  c = EncChn{};
}

// Draws the visible regions of a started group into an NV12 picture in place. The caller holds the
// lock, as the region table is read directly.
void blend_osd(int grp, std::uint8_t* nv12, int width, int height) {
  State& s = st();
  if (grp < 0 || grp >= kOsdGroups || !s.osd_started[grp]) return;
  std::vector<const OsdRgn*> shown;
  for (auto& [h, r] : s.rgn)
    if (r.grp == grp && r.grp_attr.show != 0) shown.push_back(&r);
  // Higher layers are drawn later and so end up on top. The stable sort keeps regions of equal
  // layer in table order.
  std::stable_sort(shown.begin(), shown.end(),
                   [](const OsdRgn* a, const OsdRgn* b) { return a->grp_attr.layer < b->grp_attr.layer; });
  std::uint8_t* uv = nv12 + static_cast<std::size_t>(width) * height;
  for (const OsdRgn* r : shown) {
    const ImpOsdRgnAttr& a = r->attr;
    // p1 is inclusive: x from 10 to 19 is 10 pixels wide.
    const int rw = a.p1.x - a.p0.x + 1, rh = a.p1.y - a.p0.y + 1;
    if (rw <= 0 || rh <= 0) continue;
    bool cover = a.type == IMP_OSD_RGN_COVER;
    // A picture region has pixels only after SetRgnAttr has sized them. CreateRgn copies the
    // attributes alone, so such a region is skipped until then.
    if (!cover && r->pixels.size() != static_cast<std::size_t>(rw) * rh) continue;
    // Only the drawn range is clipped to the picture. The pixel index still counts from p0, so a
    // region that is partly outside keeps its alignment.
    for (int yy = std::max(0, a.p0.y); yy <= a.p1.y && yy < height; ++yy) {
      for (int xx = std::max(0, a.p0.x); xx <= a.p1.x && xx < width; ++xx) {
        std::uint32_t px = cover ? a.color : r->pixels[static_cast<std::size_t>(yy - a.p0.y) * rw + (xx - a.p0.x)];
        int alpha = static_cast<int>(px >> 24);
        // With global alpha on, a cover takes fg_alpha in place of its own alpha, while a picture
        // is scaled by it: 128 with fg_alpha 128 gives 128 * 128 / 255 = 64.
        if (r->grp_attr.global_alpha_en != 0) alpha = cover ? r->grp_attr.fg_alpha : alpha * r->grp_attr.fg_alpha / 255;
        if (alpha <= 0) continue;
        int b = px & 0xff, g = (px >> 8) & 0xff, rr = (px >> 16) & 0xff;
        // Integer BT.601 conversion to limited range: white gives (56100 + 128 >> 8) + 16 = 235,
        // and black gives 16.
        int yv = ((66 * rr + 129 * g + 25 * b + 128) >> 8) + 16;
        std::uint8_t& y = nv12[static_cast<std::size_t>(yy) * width + xx];
        y = static_cast<std::uint8_t>((yv * alpha + y * (255 - alpha)) / 255);
        // NV12 has one U and V pair for each 2x2 block, so chroma is blended once per block, using
        // the colour at its top left pixel.
        if ((xx % 2) == 0 && (yy % 2) == 0) {
          int uvv = ((-38 * rr - 74 * g + 112 * b + 128) >> 8) + 128;
          int vv = ((112 * rr - 94 * g - 18 * b + 128) >> 8) + 128;
          // A chroma row is as long as a luma row but covers two of them. Pixel (6, 4) maps to row
          // 2, bytes 6 and 7.
          std::uint8_t* c = uv + static_cast<std::size_t>(yy / 2) * width + xx;
          c[0] = static_cast<std::uint8_t>((uvv * alpha + c[0] * (255 - alpha)) / 255);
          c[1] = static_cast<std::uint8_t>((vv * alpha + c[1] * (255 - alpha)) / 255);
        }
      }
    }
  }
}

}  // namespace mediasim::detail

using namespace mediasim::detail;
using Lock = std::unique_lock<std::mutex>;

namespace mediasim {

// CreateChn reads this value, so it affects channels created afterwards. Sizes below 4096 are
// raised to 4096.
void set_stream_ring_size(std::uint32_t bytes) {
  Lock lk(st().mu);
  st().ring_size = std::max<std::uint32_t>(bytes, 4096);
}

// Returns a copy, so the caller can use it after the lock is gone. It is empty for a bad channel
// number or before the first picture.
std::vector<std::uint8_t> last_encoded_input(int chn) {
  Lock lk(st().mu);
  if (!enc_ok(chn)) return {};
  return st().enc[chn].input;
}

}  // namespace mediasim

extern "C" {

// ---- encoder ---------------------------------------------------------------

int IMP_Encoder_CreateGroup(int grp) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_CreateGroup", "%d", grp);
  if (c.injected() || grp < 0 || grp >= kEncGroups || !st().system_up || st().enc_grp[grp]) return c.fail();
  st().enc_grp[grp] = true;
  return c.ok();
}

// Fails while a created channel is still registered to the group, so channels must be unregistered
// first.
int IMP_Encoder_DestroyGroup(int grp) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_DestroyGroup", "%d", grp);
  State& s = st();
  if (c.injected() || grp < 0 || grp >= kEncGroups || !s.enc_grp[grp]) return c.fail();
  for (auto& e : s.enc)
    if (e.created && e.grp == grp) return c.fail();
  s.enc_grp[grp] = false;
  return c.ok();
}

// Writes `attr` only after every check has passed. Width and height must be even because 4:2:0
// chroma halves both.
int IMP_Encoder_SetDefaultParam(ImpEncChnAttr* attr, std::uint32_t profile, int rc_mode, int width, int height,
                                int fps_num, int fps_den, int gop_len, int max_same_scene, int init_qp,
                                int bitrate_kbps) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_SetDefaultParam", "0x%x,%d,%d,%d,%d,%d,%d,%d,%d,%d", profile, rc_mode, width, height, fps_num,
         fps_den, gop_len, max_same_scene, init_qp, bitrate_kbps);
  if (c.injected() || attr == nullptr) return c.fail();
  if (profile != IMP_ENC_PROFILE_HEVC_MAIN || (rc_mode != IMP_ENC_RC_CBR && rc_mode != IMP_ENC_RC_FIXQP) ||
      width <= 0 || height <= 0 || (width % 2) != 0 || (height % 2) != 0 || fps_num <= 0 || fps_den <= 0 ||
      gop_len <= 0 || bitrate_kbps <= 0)
    return c.fail();
  *attr = ImpEncChnAttr{profile, rc_mode, width, height, fps_num, fps_den, gop_len, max_same_scene, init_qp,
                        bitrate_kbps};
  return c.ok();
}

// First step in a channel's life: create, register to a group, start receiving. Teardown must run
// in reverse, as UnRegisterChn refuses a receiving channel and DestroyChn one that is receiving or
// registered.
int IMP_Encoder_CreateChn(int chn, const ImpEncChnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_CreateChn", "%d", chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || attr == nullptr || !s.system_up || s.enc[chn].created ||
      attr->profile != IMP_ENC_PROFILE_HEVC_MAIN || attr->width <= 0 || attr->height <= 0)
    return c.fail();
  release_encoder(s.enc[chn]);
  s.enc[chn].created = true;
  s.enc[chn].attr = *attr;
  s.enc[chn].ring.assign(s.ring_size, 0);
  return c.ok();
}

int IMP_Encoder_DestroyChn(int chn) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_DestroyChn", "%d", chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || !s.enc[chn].created || s.enc[chn].grp >= 0 || s.enc[chn].receiving)
    return c.fail();
  release_encoder(s.enc[chn]);
  return c.ok();
}

int IMP_Encoder_RegisterChn(int grp, int chn) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_RegisterChn", "%d,%d", grp, chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || grp < 0 || grp >= kEncGroups || !s.enc_grp[grp] || !s.enc[chn].created ||
      s.enc[chn].grp >= 0)
    return c.fail();
  s.enc[chn].grp = grp;
  return c.ok();
}

int IMP_Encoder_UnRegisterChn(int chn) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_UnRegisterChn", "%d", chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || s.enc[chn].grp < 0 || s.enc[chn].receiving) return c.fail();
  s.enc[chn].grp = -1;
  return c.ok();
}

// Counts the streams waiting in `ready`. Those already handed out by GetStream are not included,
// though they still occupy the ring.
int IMP_Encoder_Query(int chn, ImpEncChnStat* stat) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_Query", "%d", chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || stat == nullptr || !s.enc[chn].created) return c.fail();
  const EncChn& e = s.enc[chn];
  std::uint32_t bytes = 0;
  for (auto& r : e.ready) bytes += r->bytes;
  *stat = ImpEncChnStat{e.grp >= 0 ? 1 : 0, 0, bytes, static_cast<std::uint32_t>(e.ready.size())};
  return c.ok();
}

int IMP_Encoder_StartRecvPic(int chn) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_StartRecvPic", "%d", chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || !s.enc[chn].created || s.enc[chn].grp < 0 || s.enc[chn].receiving)
    return c.fail();
  EncChn& e = s.enc[chn];
  int fs_chn = -1, osd = -1;
  // Sizes are compared only if a source is already bound. Without one the channel still starts,
  // and wait_stream looks for the source later.
  if (encoder_source(e.grp, &fs_chn, &osd)) {
    const ImpFsChnAttr& fa = s.fs[fs_chn].attr;
    if (fa.pic_width != e.attr.width || fa.pic_height != e.attr.height) return c.fail();
  }
  // Opened before any channel state changes, so a failure leaves the channel stopped.
  X265State* x = open_x265(e.attr);
  if (x == nullptr) return c.fail();
  e.x265 = std::unique_ptr<X265State, void (*)(X265State*)>(x, free_x265);
  e.receiving = true;
  // Zero tells wait_stream to line up with the source clock again. The sequence number is not
  // reset and carries on across restarts.
  e.next_index = 0;
  e.wpos = 0;
  e.in_use = 0;
  e.ready.clear();
  return c.ok();
}

// Drops the queued streams and closes the encoder. A thread sleeping in wait_stream sees the
// cleared flag when it wakes and returns failure.
int IMP_Encoder_StopRecvPic(int chn) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_StopRecvPic", "%d", chn);
  State& s = st();
  if (c.injected() || !enc_ok(chn) || !s.enc[chn].receiving) return c.fail();
  EncChn& e = s.enc[chn];
  e.receiving = false;
  e.ready.clear();
  e.x265.reset();
  return c.ok();
}

// May encode pictures while it waits. The stream stays queued, so a following GetStream finds it
// ready.
int IMP_Encoder_PollingStream(int chn, std::uint32_t timeout_ms) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_PollingStream", "%d,%u", chn, timeout_ms);
  if (c.injected() || !enc_ok(chn)) return c.fail();
  return wait_stream(lk, chn, timeout_ms) ? c.ok() : c.fail();
}

// Hands out the oldest stream without copying it: `stream` points into the channel's ring and the
// slot's pack list. The caller must give it back with ReleaseStream, or its bytes stay counted as
// in use and new pictures are eventually dropped. Blocking is limited to 5000 ms.
int IMP_Encoder_GetStream(int chn, ImpEncStream* stream, bool block) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_GetStream", "%d,%d", chn, block ? 1 : 0);
  if (c.injected() || !enc_ok(chn) || stream == nullptr) return c.fail();
  if (!wait_stream(lk, chn, block ? 5000 : 0)) return c.fail();
  EncChn& e = st().enc[chn];
  std::unique_ptr<StreamSlot> slot = std::move(e.ready.front());
  e.ready.pop_front();
  *stream = ImpEncStream{e.ring.data(), static_cast<std::uint32_t>(e.ring.size()), slot->packs.data(),
                         static_cast<std::uint32_t>(slot->packs.size()), slot->seq};
  // Moving the unique_ptr leaves the slot itself where it is, so the pack pointer just given out
  // remains valid.
  e.out.push_back(std::move(slot));
  return c.ok();
}

int IMP_Encoder_ReleaseStream(int chn, ImpEncStream* stream) {
  Lock lk(st().mu);
  Call c("IMP_Encoder_ReleaseStream", "%d", chn);
  if (c.injected() || !enc_ok(chn) || stream == nullptr) return c.fail();
  EncChn& e = st().enc[chn];
  for (auto it = e.out.begin(); it != e.out.end(); ++it) {
    // The pack list address identifies the slot, so the caller must pass back the same pointer it
    // received.
    if ((*it)->packs.data() != stream->packs) continue;
    // StartRecvPic zeroes in_use without clearing `out`, so a stream from before a restart may be
    // released later. The min keeps the unsigned count from wrapping below zero.
    e.in_use -= std::min(e.in_use, (*it)->bytes);
    e.out.erase(it);
    return c.ok();
  }
  return c.fail();
}

// ---- OSD -------------------------------------------------------------------

int IMP_OSD_CreateGroup(int grp) {
  Lock lk(st().mu);
  Call c("IMP_OSD_CreateGroup", "%d", grp);
  if (c.injected() || grp < 0 || grp >= kOsdGroups || !st().system_up || st().osd_grp[grp]) return c.fail();
  st().osd_grp[grp] = true;
  st().osd_started[grp] = false;
  return c.ok();
}

// Regions must be unregistered and bindings on either side removed before the group can go.
int IMP_OSD_DestroyGroup(int grp) {
  Lock lk(st().mu);
  Call c("IMP_OSD_DestroyGroup", "%d", grp);
  State& s = st();
  if (c.injected() || grp < 0 || grp >= kOsdGroups || !s.osd_grp[grp]) return c.fail();
  for (auto& [h, r] : s.rgn)
    if (r.grp == grp) return c.fail();  // regions still registered
  for (auto& b : s.binds)
    if ((b.first.device == IMP_DEV_OSD && b.first.group == grp) ||
        (b.second.device == IMP_DEV_OSD && b.second.group == grp))
      return c.fail();  // still bound
  s.osd_grp[grp] = false;
  s.osd_started[grp] = false;
  return c.ok();
}

// Returns the new handle rather than a plain success code. A null `attr` leaves the defaults in
// place. Handles come from a counter, so a destroyed one is not given to the next region.
int IMP_OSD_CreateRgn(const ImpOsdRgnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_OSD_CreateRgn", "%s", attr ? "attr" : "null");
  State& s = st();
  if (c.injected() || !s.system_up) return c.fail();
  OsdRgn r;
  if (attr != nullptr) r.attr = *attr;
  int h = s.next_rgn++;
  s.rgn[h] = std::move(r);
  return h;
}

int IMP_OSD_DestroyRgn(int handle) {
  Lock lk(st().mu);
  Call c("IMP_OSD_DestroyRgn", "%d", handle);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || it->second.grp >= 0) return c.fail();
  st().rgn.erase(it);
  return c.ok();
}

// A region belongs to at most one group at a time; a negative grp marks it as free. Without `attr`
// it gets default group attributes.
int IMP_OSD_RegisterRgn(int handle, int grp, const ImpOsdGrpRgnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_OSD_RegisterRgn", "%d,%d", handle, grp);
  State& s = st();
  auto it = s.rgn.find(handle);
  if (c.injected() || it == s.rgn.end() || grp < 0 || grp >= kOsdGroups || !s.osd_grp[grp] || it->second.grp >= 0)
    return c.fail();
  it->second.grp = grp;
  it->second.grp_attr = attr != nullptr ? *attr : ImpOsdGrpRgnAttr{};
  return c.ok();
}

int IMP_OSD_UnRegisterRgn(int handle, int grp) {
  Lock lk(st().mu);
  Call c("IMP_OSD_UnRegisterRgn", "%d,%d", handle, grp);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || it->second.grp != grp) return c.fail();
  it->second.grp = -1;
  it->second.grp_attr.show = 0;
  return c.ok();
}

// Replaces the geometry and type, and discards the old pixels. Group membership is untouched, so a
// region can be changed while it is registered.
int IMP_OSD_SetRgnAttr(int handle, const ImpOsdRgnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_OSD_SetRgnAttr", "%d,type%d,(%d,%d)-(%d,%d),fmt%d", handle, attr ? attr->type : 0, attr ? attr->p0.x : 0,
         attr ? attr->p0.y : 0, attr ? attr->p1.x : 0, attr ? attr->p1.y : 0, attr ? attr->fmt : 0);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || attr == nullptr) return c.fail();
  if ((attr->type != IMP_OSD_RGN_COVER && attr->type != IMP_OSD_RGN_PIC) || attr->fmt != IMP_PIXFMT_BGRA ||
      attr->p1.x < attr->p0.x || attr->p1.y < attr->p0.y || attr->p0.x < 0 || attr->p0.y < 0)
    return c.fail();
  OsdRgn& r = it->second;
  r.attr = *attr;
  r.pixels.clear();
  if (attr->type == IMP_OSD_RGN_PIC) {
    const std::size_t n = static_cast<std::size_t>(attr->p1.x - attr->p0.x + 1) * (attr->p1.y - attr->p0.y + 1);
    // Starts fully transparent, so a region given no picture stays invisible until
    // UpdateRgnAttrData fills it. An area from (10,10) to (19,14) has 10 * 5 = 50 pixels, or 200
    // bytes.
    r.pixels.assign(n, 0);
    if (attr->picture != nullptr) std::memcpy(r.pixels.data(), attr->picture, n * 4);
  }
  r.attr.picture = nullptr;  // the SDK keeps its own copy
  return c.ok();
}

int IMP_OSD_GetRgnAttr(int handle, ImpOsdRgnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_OSD_GetRgnAttr", "%d", handle);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || attr == nullptr) return c.fail();
  *attr = it->second.attr;
  return c.ok();
}

int IMP_OSD_GetGrpRgnAttr(int handle, int grp, ImpOsdGrpRgnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_OSD_GetGrpRgnAttr", "%d,%d", handle, grp);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || attr == nullptr || it->second.grp != grp) return c.fail();
  *attr = it->second.grp_attr;
  return c.ok();
}

// Overwrites the whole set, including visibility and layer; ShowRgn changes visibility alone.
int IMP_OSD_SetGrpRgnAttr(int handle, int grp, const ImpOsdGrpRgnAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_OSD_SetGrpRgnAttr", "%d,%d,show%d,layer%d", handle, grp, attr ? attr->show : 0, attr ? attr->layer : 0);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || attr == nullptr || it->second.grp != grp) return c.fail();
  it->second.grp_attr = *attr;
  return c.ok();
}

// Until this is called, blend_osd draws nothing for the group, even if its regions are set to
// show.
int IMP_OSD_Start(int grp) {
  Lock lk(st().mu);
  Call c("IMP_OSD_Start", "%d", grp);
  if (c.injected() || grp < 0 || grp >= kOsdGroups || !st().osd_grp[grp]) return c.fail();
  st().osd_started[grp] = true;
  return c.ok();
}

int IMP_OSD_ShowRgn(int handle, int grp, int show) {
  Lock lk(st().mu);
  Call c("IMP_OSD_ShowRgn", "%d,%d,%d", handle, grp, show);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || it->second.grp != grp) return c.fail();
  it->second.grp_attr.show = show != 0 ? 1 : 0;
  return c.ok();
}

// Replaces the pixels but not the size. The caller's picture must hold 4 bytes for each pixel of
// the area last given to SetRgnAttr.
int IMP_OSD_UpdateRgnAttrData(int handle, const ImpOsdRgnData* data) {
  Lock lk(st().mu);
  Call c("IMP_OSD_UpdateRgnAttrData", "%d", handle);
  auto it = st().rgn.find(handle);
  if (c.injected() || it == st().rgn.end() || data == nullptr || data->picture == nullptr ||
      it->second.attr.type != IMP_OSD_RGN_PIC)
    return c.fail();
  OsdRgn& r = it->second;
  std::memcpy(r.pixels.data(), data->picture, r.pixels.size() * 4);
  return c.ok();
}

}  // extern "C"
