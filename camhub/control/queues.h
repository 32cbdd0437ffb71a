// The three camhub queues and how every thread posts to them.
//
//   "/camhub_queue"       read by the server loop; events (SystemEvent)
//   "/mcu_manager_queue"  read by the MCU link; MCU_REQUEST and answers 93-95
//   "/modem_mngr_queue"   read by the Modem link; MODEM_REQUEST and answers 103-123
//
// Each carries one 32-byte QueueMessage per message, at most 10. Start-up
// creates them afresh (owner-only access); until then the descriptors are -1 and
// every post fails. Posts never block: a full queue fails at once, and the
// caller reports it (the helpers print `what` with the system error when
// given) and does not retry.
#pragma once

#include <mqueue.h>

#include <atomic>
#include <cstdint>

#include "camhub/control/records.h"

constexpr const char* kCamhubQueueName = "/camhub_queue";
constexpr const char* kMcuQueueName = "/mcu_manager_queue";
constexpr const char* kModemQueueName = "/modem_mngr_queue";
constexpr long kQueueMaxMsg = 10;

extern mqd_t camhub_queue_fd;
extern mqd_t mcu_queue_fd;
extern mqd_t modem_queue_fd;

// Pending request ids of the link threads (0: none).
extern std::atomic<std::uint32_t> mcu_pending_request;
extern std::atomic<std::uint32_t> modem_pending_request;
extern std::atomic<std::uint32_t> mcu_pending_async_request;

// Opens the queue `name` of another program (an unprefixed device name; the
// IPC prefix is added here) read-write, non-blocking, created with mode
// 0600 when missing. An existing queue must belong to this user and have
// exactly these attributes; a group- or world-accessible one is narrowed to
// 0600. Returns the descriptor, or -1 (errno set) after logging (MAIN, ERR)
// why.
mqd_t queue_open_checked(const char* name, long maxmsg, long msgsize);

// Creates camhub's own queue `name` afresh: a queue of that name left from
// an earlier run is removed first (its messages are not meant for this run,
// and whoever had opened it keeps no access to the new one), then a new one
// is created exclusively, owner-only (0600), read-write and non-blocking.
// Returns the descriptor, or -1 (errno set) after logging (MAIN, ERR) why.
mqd_t queue_create_fresh(const char* name, long maxmsg, long msgsize);

// Start-up's three queue openers: the descriptor or -1, with their log lines.
mqd_t create_sys_queue(const char* name);
mqd_t create_mcu_queue(const char* name);
mqd_t create_modem_queue(const char* name);

// One non-blocking send of the whole message, priority 0. 0 or -1 (errno).
// When it fails and `what` is given, prints `what` with the system error.
int queue_post(mqd_t fd, const QueueMessage& msg, const char* what = nullptr);

// To "/camhub_queue".
int post_event(const QueueMessage& msg, const char* what = nullptr);
int post_event(std::uint32_t code, std::uint32_t response_id = 0, const char* what = nullptr);

// To "/mcu_manager_queue". post_mcu_request stores `id` as the pending MCU
// request, then posts {MCU_REQUEST, id}; post_mcu_async_request stores it as
// the pending asynchronous request instead.
int post_mcu_request(std::uint32_t id, const char* what = nullptr);
int post_mcu_async_request(std::uint32_t id, const char* what = nullptr);
int post_mcu_message(const QueueMessage& msg, const char* what = nullptr);

// To "/modem_mngr_queue". post_modem_request stores `id` as the pending
// Modem request, then posts {MODEM_REQUEST, id}.
int post_modem_request(std::uint32_t id, const char* what = nullptr);
int post_modem_message(const QueueMessage& msg, const char* what = nullptr);

// Receives one message without waiting, into a buffer of the queue's own
// message size. 1: `out` holds a message; 0: the queue is empty; -1: the
// receive failed or the message was not 32 bytes (errno EMSGSIZE).
int queue_receive(mqd_t fd, QueueMessage& out);
