// Wiring of camhub: the entries that start-up calls and that other modules
// provide (thread bodies, state handlers, start-up steps, pre-dispatch
// steps).
//
// Every slot is a function pointer. An empty slot (nullptr) means the module
// is not built in yet: start-up logs one line "Slot <name> is empty" and goes
// on as the slot's comment says.
//
// Filling a slot: define the function with the signature declared below
// (global namespace) in your module, then change the slot's one line in
// camhub/control/slots.cpp from nullptr to the function's name.
//
// Module flags that start-up gives start values before any thread exists
// (the SD LED state word 2, the capture Parts' first-exposure flag 1, every
// other module flag 0) are static initialisers in their own modules.
#pragma once

#include <cstdint>

#include "camhub/control/records.h"

using ThreadEntry = void* (*)(void*);
using StateHandler = void (*)(QueueMessage);

// LED groups that start-up switches off, in this order.
enum LedGroup : int {
  LED_GROUP_SIGNAL = 0,   // the five signal LEDs
  LED_GROUP_BATTERY = 1,  // the four battery LEDs
  LED_GROUP_SD = 2,       // SD ok and SD error
  LED_GROUP_TEST = 3,     // the test LED and the remembered status-LED colours
};

struct Slots {
  // ---- start-up steps, in start-up order
  void (*boot_tags_load)();          // fills the boot values; empty: all 0 (normal boot)
  int (*warning_led_mutex_init)();   // 0 or an error number
  int (*warning_led_start)();        // 0 or an error number (ends start-up)
  int (*config_partition_mounted)(); // 1 mounted, 0 not; empty: no wait
  void (*wdm_reboot_check)();
  void (*cap_error_reboot_check)();
  int (*config_load)(SysInfo& si, ModemCameraConfig* mcc);  // under config_sem; empty: SysInfo stays 0
  int (*version_file_log)();         // 0 or -1
  int (*read_temperature)(std::int32_t* celsius, std::int32_t* fahrenheit);  // 0 or failure
  void (*led_off)(int group);        // LedGroup

  // ---- pre-dispatch steps
  int (*sd_reclaim_from_modem)();    // 0 when the primary partition is mounted again
  int (*logs_archive_to_sd)();       // 1 copied, 0 card not available
  void (*move_secondary_to_primary)();

  // ---- threads, in start order
  ThreadEntry multishot_thread;          // photo thread
  ThreadEntry capture_top_half_thread;   // fast capture of a detection boot
  ThreadEntry sensor_deinit_thread;      // started with default attributes
  ThreadEntry led_manager_thread;        // ends start-up when it cannot start
  ThreadEntry mcu_manager_thread;        // MCU link
  ThreadEntry modem_manager_thread;      // Modem link
  ThreadEntry capture_thread;            // capture worker
  ThreadEntry sd_monitor_thread;         // SD monitor
  ThreadEntry f2_jpeg;                   // preview frames
  ThreadEntry modem_sync_timeout_thread; // Modem-sync time-out
  ThreadEntry instant_request_thread;    // instant requests

  // ---- state handlers, indexed by state (0 stays empty; 2 and 3 share sm_sync)
  StateHandler state_handlers[kStateCount];

  // ---- entries other modules call
  // The sync decision after a capture; ir_led_off of the photo module calls
  // it (main hands it over before start-up). Empty: ir_led_off takes none.
  void (*sm_after_capture)();

  // ---- media entries the capture threads call (camhub/media/capture.h).
  // Empty: logged once ("Slot <name> is empty"); the counter counts as
  // rebuilt, a photo or a video as finished, and a video capture fails
  // without a recorder.
  int (*save_last_file_fldr_val)();  // media naming: rebuilds the counter from the card; 0
  int (*finish_photo_capture)();     // photo finishing of "/tmp/snap.yuv": 0, or -1
  int (*finish_video_capture)();     // video finishing: 0, or -1
  void (*record_av)();               // video recorder: returns after video and audio ended
};

// The table the camhub program runs with (camhub/control/slots.cpp).
extern const Slots camhub_slots;

// Signatures of the entries the slots expect. Declared here so that a slot
// is filled by one line; defined by the modules named.
void boot_tags_load();                                          // boot tags
int warning_led_mutex_init();                                   // LEDs
int warning_led_start();                                        // LEDs
int config_partition_mounted();                                 // configuration store
void wdm_reboot_check();                                        // reboot causes
void cap_error_reboot_check();                                  // reboot causes
int config_load(SysInfo& si, ModemCameraConfig* mcc);           // configuration store
int version_file_log();                                         // device services
int read_temperature(std::int32_t* celsius, std::int32_t* fahrenheit);  // device services
void led_off(int group);                                        // LEDs
int sd_reclaim_from_modem();                                    // SD card service
int logs_archive_to_sd();                                       // log archive
void move_secondary_to_primary();                               // SD card service
void* multishot_thread(void*);                                  // photo capture
void* capture_top_half_thread(void*);                           // capture control
void* sensor_deinit_thread(void*);                              // camera pipeline
void* led_manager_thread(void*);                                // LEDs
void* mcu_manager_thread(void*);                                // MCU link
void* modem_manager_thread(void*);                              // Modem link
void* capture_thread(void*);                                    // capture control
void* sd_monitor_thread(void*);                                 // SD card service
void* f2_jpeg(void*);                                           // information bar
void* modem_sync_timeout_thread(void*);                         // sync states
void* instant_request_thread(void*);                            // instant requests
void sm_firstboot(QueueMessage msg);
void sm_sync(QueueMessage msg);  // STATE_SYNC and STATE_SYNCDAILY
void sm_capture_detection(QueueMessage msg);
void sm_capture_timelapse(QueueMessage msg);
void sm_capture_test(QueueMessage msg);
void sm_instant_request(QueueMessage msg);
void sm_init(QueueMessage msg);
void sm_powerdown(QueueMessage msg);
void sm_after_capture();                                        // capture states
int save_last_file_fldr_val();                                  // media naming
int finish_photo_capture();                                     // photo finishing
int finish_video_capture();                                     // video recording
void record_av();                                               // video recording
