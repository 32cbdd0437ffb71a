// Media SDK stand-in: audio input (a 1 kHz tone on the SDK clock).
#include <algorithm>
#include <cmath>

#include "platform/media/sim_internal.h"
#include "platform/simtime.h"

using namespace mediasim::detail;
using Lock = std::unique_lock<std::mutex>;

namespace {

// Guards the indexing of the fixed device and channel arrays. Device-wide calls pass channel 0, so
// the device number alone decides.
bool ai_ok(int dev, int chn) { return dev >= 0 && dev < kAudioDevs && chn >= 0 && chn < kAudioChns; }

// Length of one frame, rounded down to whole microseconds: 640 samples at 16000 Hz give 40000,
// 1024 at 44100 Hz give 23219. The product needs 64 bits, as it passes the int range from 2148
// samples on. The rate is not 0 here, because IMP_AI_SetPubAttr accepts the listed rates only.
std::int64_t frame_us(const ImpAudioAttr& a) {
  return static_cast<std::int64_t>(a.num_per_frm) * 1000000 / a.samplerate;
}

// Waits up to timeout_ms (SDK time) until frame next_seq is complete.
bool wait_frame(Lock& lk, int dev, int chn, std::int64_t timeout_ms) {
  const std::int64_t deadline = platform::mono_us() + timeout_ms * 1000;
  for (;;) {
    // Looked up and checked again on each pass: the lock is dropped during the sleep, so another
    // thread may have disabled the channel meanwhile.
    AiDev& d = st().ai[dev];
    AiChn& c = d.chn[chn];
    if (!d.enabled || !c.enabled) return false;
    std::int64_t now = platform::mono_us();
    std::int64_t len = frame_us(d.attr);
    // Older frames than the device's buffer holds are lost.
    auto done = static_cast<std::uint32_t>((now - c.t0) / len);
    // With frm_num 20, next_seq 0 and 50 frames done, next_seq jumps to 30, which leaves frames 30
    // to 49 to read. The reader sees the loss as a gap in seq.
    if (done > c.next_seq + static_cast<std::uint32_t>(d.attr.frm_num)) c.next_seq = done - d.attr.frm_num;
    if (done > c.next_seq) return true;
    std::int64_t due = c.t0 + static_cast<std::int64_t>(c.next_seq + 1) * len;
    // Tested after the completeness check, so a timeout of 0 still succeeds when a frame is ready.
    if (now >= deadline) return false;
    lk.unlock();
    // Sleeps to the end of the frame or to the deadline, whichever is nearer, but at least 100 us
    // so that the loop does not spin.
    platform::sleep_us(std::max<std::int64_t>(std::min(due, deadline) - now, 100));
    lk.lock();
  }
}

}  // namespace

extern "C" {

int IMP_AI_SetPubAttr(int dev, const ImpAudioAttr* attr) {
  Lock lk(st().mu);
  // The call enters the journal before its arguments are checked, so a rejected call shows there
  // too, with zeros for a null attr.
  Call c("IMP_AI_SetPubAttr", "%d,%d,%d,%d,%d,%d,%d", dev, attr ? attr->samplerate : 0, attr ? attr->bitwidth : 0,
         attr ? attr->soundmode : 0, attr ? attr->frm_num : 0, attr ? attr->num_per_frm : 0, attr ? attr->chn_cnt : 0);
  // The attributes stay fixed while the device is enabled, since wait_frame derives frame lengths
  // and sequence numbers from them.
  if (c.injected() || !ai_ok(dev, 0) || attr == nullptr || st().ai[dev].enabled) return c.fail();
  static const int rates[] = {8000, 16000, 24000, 32000, 44100, 48000};
  if (std::find(std::begin(rates), std::end(rates), attr->samplerate) == std::end(rates) || attr->bitwidth != 16 ||
      attr->soundmode != IMP_AUDIO_MONO || attr->frm_num <= 0 || attr->num_per_frm <= 0 || attr->chn_cnt != 1)
    return c.fail();
  st().ai[dev].attr = *attr;
  st().ai[dev].attr_set = true;
  return c.ok();
}

int IMP_AI_GetPubAttr(int dev, ImpAudioAttr* attr) {
  Lock lk(st().mu);
  Call c("IMP_AI_GetPubAttr", "%d", dev);
  if (c.injected() || !ai_ok(dev, 0) || attr == nullptr || !st().ai[dev].attr_set) return c.fail();
  *attr = st().ai[dev].attr;
  return c.ok();
}

int IMP_AI_Enable(int dev) {
  Lock lk(st().mu);
  Call c("IMP_AI_Enable", "%d", dev);
  if (c.injected() || !ai_ok(dev, 0) || !st().ai[dev].attr_set || st().ai[dev].enabled) return c.fail();
  st().ai[dev].enabled = true;
  return c.ok();
}

int IMP_AI_Disable(int dev) {
  Lock lk(st().mu);
  Call c("IMP_AI_Disable", "%d", dev);
  if (c.injected() || !ai_ok(dev, 0) || !st().ai[dev].enabled) return c.fail();
  // Channels must be disabled before their device. The attributes stay set, so the device can be
  // enabled again without setting them anew.
  for (auto& ch : st().ai[dev].chn)
    if (ch.enabled) return c.fail();
  st().ai[dev].enabled = false;
  return c.ok();
}

int IMP_AI_SetChnParam(int dev, int chn, const ImpAudioChnParam* param) {
  Lock lk(st().mu);
  Call c("IMP_AI_SetChnParam", "%d,%d,%d", dev, chn, param ? param->usr_frm_depth : 0);
  // The depth can be set only between IMP_AI_Enable and IMP_AI_EnableChn, and IMP_AI_EnableChn
  // insists on it.
  if (c.injected() || !ai_ok(dev, chn) || param == nullptr || !st().ai[dev].enabled ||
      st().ai[dev].chn[chn].enabled || param->usr_frm_depth <= 0)
    return c.fail();
  st().ai[dev].chn[chn].param = *param;
  st().ai[dev].chn[chn].param_set = true;
  return c.ok();
}

int IMP_AI_GetChnParam(int dev, int chn, ImpAudioChnParam* param) {
  Lock lk(st().mu);
  Call c("IMP_AI_GetChnParam", "%d,%d", dev, chn);
  if (c.injected() || !ai_ok(dev, chn) || param == nullptr || !st().ai[dev].chn[chn].param_set) return c.fail();
  *param = st().ai[dev].chn[chn].param;
  return c.ok();
}

int IMP_AI_EnableChn(int dev, int chn) {
  Lock lk(st().mu);
  Call c("IMP_AI_EnableChn", "%d,%d", dev, chn);
  if (c.injected() || !ai_ok(dev, chn) || !st().ai[dev].enabled || !st().ai[dev].chn[chn].param_set ||
      st().ai[dev].chn[chn].enabled)
    return c.fail();
  AiChn& ch = st().ai[dev].chn[chn];
  ch.enabled = true;
  // Frame 0 starts now, so the first frame is complete one frame length later. Sequence numbers
  // restart at 0 with each enabling.
  ch.t0 = platform::mono_us();
  ch.next_seq = 0;
  ch.held.clear();
  return c.ok();
}

int IMP_AI_DisableChn(int dev, int chn) {
  Lock lk(st().mu);
  Call c("IMP_AI_DisableChn", "%d,%d", dev, chn);
  if (c.injected() || !ai_ok(dev, chn) || !st().ai[dev].chn[chn].enabled) return c.fail();
  st().ai[dev].chn[chn].enabled = false;
  // Frees the buffers of frames not yet released: their data pointers die here, and releasing them
  // later fails.
  st().ai[dev].chn[chn].held.clear();
  return c.ok();
}

int IMP_AI_SetVol(int dev, int chn, int vol) {
  Lock lk(st().mu);
  Call c("IMP_AI_SetVol", "%d,%d,%d", dev, chn, vol);
  if (c.injected() || !ai_ok(dev, chn) || !st().ai[dev].chn[chn].enabled || vol < -30 || vol > 120) return c.fail();
  // Kept for IMP_AI_GetVol; the tone's amplitude follows the gain alone.
  st().ai[dev].chn[chn].vol = vol;
  return c.ok();
}

int IMP_AI_GetVol(int dev, int chn, int* vol) {
  Lock lk(st().mu);
  Call c("IMP_AI_GetVol", "%d,%d", dev, chn);
  if (c.injected() || !ai_ok(dev, chn) || vol == nullptr || !st().ai[dev].chn[chn].enabled) return c.fail();
  *vol = st().ai[dev].chn[chn].vol;
  return c.ok();
}

int IMP_AI_SetGain(int dev, int chn, int gain) {
  Lock lk(st().mu);
  Call c("IMP_AI_SetGain", "%d,%d,%d", dev, chn, gain);
  if (c.injected() || !ai_ok(dev, chn) || !st().ai[dev].chn[chn].enabled || gain < 0 || gain > 31) return c.fail();
  st().ai[dev].chn[chn].gain = gain;
  return c.ok();
}

int IMP_AI_GetGain(int dev, int chn, int* gain) {
  Lock lk(st().mu);
  Call c("IMP_AI_GetGain", "%d,%d", dev, chn);
  if (c.injected() || !ai_ok(dev, chn) || gain == nullptr || !st().ai[dev].chn[chn].enabled) return c.fail();
  *gain = st().ai[dev].chn[chn].gain;
  return c.ok();
}

int IMP_AI_PollingFrame(int dev, int chn, std::uint32_t timeout_ms) {
  Lock lk(st().mu);
  Call c("IMP_AI_PollingFrame", "%d,%d,%u", dev, chn, timeout_ms);
  if (c.injected() || !ai_ok(dev, chn)) return c.fail();
  // Takes no frame: next_seq moves only past lost frames, so IMP_AI_GetFrame can then fetch the
  // frame found here.
  return wait_frame(lk, dev, chn, timeout_ms) ? c.ok() : c.fail();
}

int IMP_AI_GetFrame(int dev, int chn, ImpAudioFrame* frame, bool block) {
  Lock lk(st().mu);
  Call c("IMP_AI_GetFrame", "%d,%d,%d", dev, chn, block ? 1 : 0);
  if (c.injected() || !ai_ok(dev, chn) || frame == nullptr) return c.fail();
  // A blocking call gives up after 5 seconds of SDK time; a non-blocking one needs a frame that is
  // already complete.
  if (!wait_frame(lk, dev, chn, block ? 5000 : 0)) return c.fail();
  AiDev& d = st().ai[dev];
  AiChn& ch = d.chn[chn];
  // Checked before next_seq advances, so a caller that holds too many frames loses none by this
  // refusal. With a depth of 1, each frame must be released before the next is fetched.
  if (static_cast<int>(ch.held.size()) >= ch.param.usr_frm_depth) return c.fail();
  const std::uint32_t seq = ch.next_seq++;
  const int n = d.attr.num_per_frm;
  auto buf = std::make_unique<std::vector<std::int16_t>>(static_cast<std::size_t>(n));
  const double step = 2.0 * M_PI * 1000.0 / d.attr.samplerate;
  // Gain 0 gives an amplitude of 2000 and gain 31 gives 8200, well inside 16 bits.
  const double amp = 2000.0 + 200.0 * ch.gain;
  for (int i = 0; i < n; ++i) {
    // Counting samples from the start of the channel keeps the tone continuous across frames. The
    // remainder below keeps the sine's argument small and leaves no jump, since one second holds
    // 1000 whole periods.
    std::int64_t k = static_cast<std::int64_t>(seq) * n + i;
    (*buf)[i] = static_cast<std::int16_t>(amp * std::sin(step * static_cast<double>(k % d.attr.samplerate)));
  }
  *frame = ImpAudioFrame{16, IMP_AUDIO_MONO, reinterpret_cast<std::uint8_t*>(buf->data()),
                         ch.t0 + static_cast<std::int64_t>(seq) * frame_us(d.attr), seq,
                         static_cast<std::uint32_t>(n * 2)};
  // Moving the pointer leaves the samples where they are, so frame->data stays valid until the
  // frame is released or the channel disabled.
  ch.held.push_back(std::move(buf));
  return c.ok();
}

int IMP_AI_ReleaseFrame(int dev, int chn, ImpAudioFrame* frame) {
  Lock lk(st().mu);
  Call c("IMP_AI_ReleaseFrame", "%d,%d", dev, chn);
  if (c.injected() || !ai_ok(dev, chn) || frame == nullptr) return c.fail();
  auto& held = st().ai[dev].chn[chn].held;
  for (auto it = held.begin(); it != held.end(); ++it) {
    // Frames are matched by their data pointer, so a copy of the ImpAudioFrame record will do. A
    // second release finds nothing and fails.
    if (reinterpret_cast<std::uint8_t*>((*it)->data()) != frame->data) continue;
    held.erase(it);
    return c.ok();
  }
  return c.fail();
}

}  // extern "C"
