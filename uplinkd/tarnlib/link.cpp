#include <mutex>

#include "protocol/uplink_frame.h"
#include "uplinkd/base/log.h"
#include "uplinkd/tarnlib/tarnlib.h"

namespace {

constexpr std::uint32_t kTransmitWaitMs = 50;

struct Link {
  std::atomic<const zelCodec*> codec{nullptr};
  std::atomic<const linkIoTable*> io{nullptr};
  std::mutex queueMutex;  // send queue
  binding_t* head = nullptr;
  binding_t* tail = nullptr;
  std::mutex subMutex;    // subscription appends; dispatch reads the links atomically
  std::atomic<binding_t*> subHead{nullptr};
  binding_t* subTail = nullptr;
  // Starts at 1 because a fresh record's subscribedIn is 0, which therefore means not linked yet.
  std::uint32_t subGeneration = 1;  // a new one on every init
  std::uint16_t counter = ZEL_UPLINK_COUNTER_START;  // main thread only
  taskNode node;
};

Link g_link;

std::int32_t link_task(taskNode*) { return tarnlib_linkStep(); }

// Takes the head of the queue; nullptr when empty.
binding_t* pop_head() {
  std::lock_guard<std::mutex> lock(g_link.queueMutex);
  binding_t* r = g_link.head;
  if (r == nullptr) return nullptr;
  g_link.head = r->sendNext;
  // The tail must go with the last record, since a new request tests the tail to decide whether
  // the queue is empty.
  if (g_link.head == nullptr) g_link.tail = nullptr;
  r->sendNext = nullptr;
  r->queued = false;
  return r;
}

bool queue_empty() {
  std::lock_guard<std::mutex> lock(g_link.queueMutex);
  return g_link.head == nullptr;
}

}  // namespace

void tarnlib_linkInit(const zelCodec* codec, const linkIoTable* ioTable) {
  g_link.codec.store(codec);
  g_link.io.store(ioTable);
  tarnlib_clearCurrentRequest();
  {
    std::lock_guard<std::mutex> lock(g_link.subMutex);
    // Makes every record's subscribedIn stale, so records linked before this init can be appended
    // to the emptied list again.
    ++g_link.subGeneration;
    g_link.subHead.store(nullptr);
    g_link.subTail = nullptr;
  }
  g_link.node.run = link_task;
  g_link.node.owner = &g_link;
  taskList_add(&g_link.node);
}

bool tarnlib_requestPayloadTransmission(binding_t* record) {
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_link.queueMutex);
  // Appending a queued record twice would overwrite its sendNext and cut off the records behind it
  // or link it to itself. A second request therefore succeeds without adding a second
  // transmission.
  if (record->queued) return true;
  record->queued = true;
  record->sendNext = nullptr;
  if (g_link.tail == nullptr) {
    g_link.head = record;
  } else {
    g_link.tail->sendNext = record;
  }
  g_link.tail = record;
  return true;
}

void tarnlib_clearCurrentRequest() {
  while (pop_head() != nullptr) {
  }
}

bool tarnlib_subscribe(std::uint8_t index, binding_t* record) {
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_link.subMutex);
  record->id = index;
  if (record->subscribedIn.load() == g_link.subGeneration) return true;
  // The record is completed before the release store below links it, because dispatch walks the
  // list without taking subMutex.
  record->subNext.store(nullptr);
  record->subscribedIn.store(g_link.subGeneration);
  if (g_link.subTail == nullptr) {
    g_link.subHead.store(record, std::memory_order_release);
  } else {
    g_link.subTail->subNext.store(record, std::memory_order_release);
  }
  g_link.subTail = record;
  return true;
}

bool tarnlib_dispatch(const zel_ISP2Modem* message, std::size_t size) {
  const zelCodec* codec = g_link.codec.load();
  if (message == nullptr || codec == nullptr || codec->getIndex == nullptr) return false;
  std::uint8_t index = 0;
  if (!codec->getIndex(message, size, &index)) return false;
  bool delivered = false;
  for (binding_t* r = g_link.subHead.load(std::memory_order_acquire); r != nullptr;
       r = r->subNext.load(std::memory_order_acquire)) {
    // A record without a handler ends the whole walk, so subscribers behind it are not reached.
    if (r->handler == nullptr) break;
    if (r->id != index) continue;
    r->handler(message, size, index);
    delivered = true;
  }
  return delivered;
}

bool tarnlib_buildFrame(binding_t* record, std::uint8_t* buffer, std::uint16_t* length, std::uint16_t capacity) {
  const zelCodec* codec = g_link.codec.load();
  if (record == nullptr || buffer == nullptr || length == nullptr || capacity <= ZEL_FRAME_OVERHEAD ||
      codec == nullptr || codec->encode == nullptr) {
    return false;
  }
  std::uint16_t n = 0;
  // The payload is encoded straight into its final place, behind the 5 header bytes. With n = 10
  // it fills bytes 5 to 14, the checksum covers the 15 bytes 0 to 14, and the check field lies in
  // bytes 15 and 16, low byte first.
  if (!codec->encode(buffer + 5, &n, static_cast<std::uint16_t>(capacity - ZEL_FRAME_OVERHEAD), record)) return false;
  std::uint16_t counter = g_link.counter;
  ssize_t size = zel_uplink_frame(&counter, buffer + 5, n, buffer, capacity);
  if (size < 0) return false;
  // The check field comes from the provider, over bytes 0..n+4. Without a
  // checksum the frame would only be dropped by the ISP: nothing is built.
  std::uint16_t check = tarnlib_checksum(buffer, static_cast<std::size_t>(n) + 5);
  if (check == kTarnlibNoChecksum) return false;
  buffer[n + 5] = static_cast<std::uint8_t>(check & 0xFF);
  buffer[n + 6] = static_cast<std::uint8_t>(check >> 8);
  // Framing worked on a local copy; storing it only here means a failed build uses up no counter
  // value.
  g_link.counter = counter;
  *length = static_cast<std::uint16_t>(size);
  return true;
}

bool tarnlib_checkFrame(const std::uint8_t* frame, std::uint16_t length) {
  const zelCodec* codec = g_link.codec.load();
  if (frame == nullptr || codec == nullptr || codec->decode == nullptr) return false;
  const std::uint8_t* payload = nullptr;
  std::size_t n = 0;
  // The sum over the whole frame, check field included, is 0.
  if (!tarnlib_verifyChecksum(frame, length, 0)) return false;
  if (zel_uplink_check_frame(frame, length, &payload, &n) != zel_uplink_check::ok) return false;
  std::uint16_t len = static_cast<std::uint16_t>(n);
  const zel_ISP2Modem* message = nullptr;
  if (!codec->decode(payload, &len, &message)) return false;
  return tarnlib_dispatch(message, len);
}

std::int32_t tarnlib_linkStep() {
  const linkIoTable* io = g_link.io.load();
  if (io == nullptr) return 0;
  // Sending goes first: a received frame is taken only on a pass that finds the queue empty. The
  // record is not removed yet, so it stays queued when no transmit buffer is available.
  if (queue_empty()) {
    const std::uint8_t* frame = nullptr;
    std::uint16_t len = 0;
    if (io->getRxFrame == nullptr || !io->getRxFrame(&frame, &len)) return 0;
    bool delivered = tarnlib_checkFrame(frame, len);
    // Released only after checkFrame returns, because the frame is read in place until then, and
    // released for rejected frames as well.
    if (io->releaseRxFrame != nullptr) io->releaseRxFrame();
    return delivered ? 1 : 0;
  }
  std::uint8_t* buffer = nullptr;
  std::uint16_t capacity = 0;
  if (io->getTxBuffer == nullptr || !io->getTxBuffer(&buffer, &capacity)) return 0;
  // Taken off the queue before it is built, so a request made meanwhile
  // queues it again rather than being lost.
  binding_t* record = pop_head();
  std::uint16_t len = 0;
  bool sent = false;
  if (record != nullptr && tarnlib_buildFrame(record, buffer, &len, capacity)) {
    sent = io->send != nullptr && io->send(buffer, len);
  }
  if (io->waitTransmitted != nullptr) io->waitTransmitted(&buffer, kTransmitWaitMs);
  return sent ? 1 : 0;
}

void registerHandlers(const zelCodec* codec, const linkIoTable* ioTable) {
  log_write("registerHandlers", LOG_INFO, "Init tarnlib bindings");
  checksum_bind();
  // The list has to be emptied before tarnlib_linkInit adds the link task, or that task would be
  // dropped with the rest.
  taskList_clear();
  tarnlib_linkInit(codec, ioTable);
  tarnlib_clearCurrentRequest();
}

// ---- request and resend ----

namespace {

void resend_fired(tarnlib_timer* timer) {
  auto* r = static_cast<tarnlib_resend*>(timer->context.load());
  bool (*hold)() = r->hold.load();
  if (hold != nullptr && !r->acknowledged.load() && hold()) return;
  std::uint8_t left = r->left.load();
  if (!r->acknowledged.load() && left > 0) {
    r->left.store(static_cast<std::uint8_t>(left - 1));
    tarnlib_requestPayloadTransmission(r->record);
  } else {
    tarnlib_timerStop(timer);
    r->left.store(r->tries);
  }
}

}  // namespace

bool tarnlib_resendInit(tarnlib_resend* resend, binding_t* record, std::uint64_t periodMs, std::uint8_t tries) {
  if (resend == nullptr || record == nullptr) return false;
  resend->record = record;
  resend->tries = tries;
  resend->left.store(tries);
  if (!tarnlib_timerInit(&resend->timer, true, periodMs, resend_fired, 0, true)) return false;
  resend->timer.context.store(resend);
  return tarnlib_timerRegister(&resend->timer);
}

bool tarnlib_resendRequest(tarnlib_resend* resend) {
  if (resend == nullptr || resend->record == nullptr) return false;
  // Cleared before the record is queued, so an answer that arrives quickly is not wiped out
  // afterwards.
  resend->acknowledged.store(false);
  resend->left.store(resend->tries);
  if (!tarnlib_requestPayloadTransmission(resend->record)) return false;
  tarnlib_timerStart(&resend->timer);
  return true;
}

bool tarnlib_resendArm(tarnlib_resend* resend) {
  if (resend == nullptr || resend->record == nullptr) return false;
  resend->acknowledged.store(false);
  resend->left.store(resend->tries);
  tarnlib_timerStart(&resend->timer);
  return true;
}

void tarnlib_resendAcknowledge(tarnlib_resend* resend) {
  // Only sets the flag; the timer runs on until its next firing sees it and stops.
  if (resend != nullptr) resend->acknowledged.store(true);
}
