// Modem link: camhub's side of the serial link to uplinkd on "/dev/ttyS0".
//
// modem_manager_thread owns the UART. It turns each QueueMessage posted to
// "/modem_mngr_queue" into one zel_ISP2Modem frame (a request of the state
// machine, MODEM_REQUEST with ids 64-69, or an answer 103-120 / 123 to the
// Modem), and each zel_Modem2ISP frame into an immediate answer, an update
// of the shared records or an event on "/camhub_queue". It also applies
// the camera configuration the server sends through the Modem (every value
// clamped to what the configuration store reads back) and saves it.
//
// Waits (device time, divided by SIM_SPEED on the host): 300 s with
// nothing pending; 5 s after a request and between resends; 3000 s after
// a Modem answer. Nothing is resent in POWERDOWN, nor the sync type once
// it is acknowledged.
//
// Frames are read and written with the link codec (protocol/link_frame.h:
// zel_isp_build, zel_write_frame, zel_modem_receive).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "camhub/control/records.h"
#include "protocol/zel.h"

extern std::atomic<int> modem_uart_fd;

// Opens "/dev/ttyS0" (115200 8N2, raw, VMIN 0 / VTIME 5) into
// modem_uart_fd. 0 or -1 (logged).
int modem_uart_open();

// The thread body. Runs until the UART cannot be opened (-1) or, for
// tests, until *quit is set and the thread wakes.
void* modem_manager_thread(void* quit = nullptr);
// One pass of the thread's loop with the countdown `wait`.
void modem_manager_step(timeval* wait);

// Builds, frames and writes the message of one QueueMessage code. `wait`
// is used by requests only (may be null for answers). 0 or -1.
int modem_send(const QueueMessage* message, timeval* wait);
int modem_receive_frame(timeval* wait);
void modem_handle_message(const zel_Modem2ISP* message, timeval* wait);
void modem_request_retry(timeval* wait);
// An instant query that came during INIT (or during INSTANTREQUEST's entry
// questions to the MCU) is held; once the state can have it, it is taken as
// it arrived (INSTANTREQUEST, SYNC) or refused (any other state). Called by
// the main loop after each state entry.
void modem_release_held_query();
// INSTANTREQUEST: false at its entry, true once it waits for the query (a
// held query is then released).
void modem_set_instant_ready(bool ready);

// Applies a camera configuration from the Modem (the clamps, the boot
// tags, the save with the Modem values), without the answer.
void modem_apply_camera_config(const zel_GetCameraConfigurationResponse& c);
// The last bounds of the JPEG qualities and of the transmit-copy width in
// ModemCameraConfig (caller holds config_sem).
void check_jpeg_quality_limits();
void check_small_pic_width();
