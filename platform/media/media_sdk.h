// The camera chip's media SDK, as camhub calls it: system, ISP and tuning,
// frame source, H.265 encoder, OSD and audio input.
//
// On the host this header is backed by our stand-in (library media_sdk_sim,
// test hooks in media_sim.h). Every call returns 0 on success and a negative
// value on failure unless noted. The records hold the fields camhub uses.
#pragma once

#include <cstdint>

extern "C" {

// ---- common -------------------------------------------------------------

enum { IMP_DEV_FS = 0, IMP_DEV_ENC = 1, IMP_DEV_OSD = 4 };
enum { IMP_PIXFMT_NV12 = 10, IMP_PIXFMT_BGRA = 17 };

// One end of a binding: device, group, output.
struct ImpCell {
  int device;
  int group;
  int output;
};

int IMP_System_Init(void);
int IMP_System_Exit(void);
int IMP_System_Bind(const ImpCell* src, const ImpCell* dst);
int IMP_System_UnBind(const ImpCell* src, const ImpCell* dst);
// The SDK clock in microseconds (frame, stream and audio time stamps).
std::int64_t IMP_System_GetTimeStamp(void);

// The SDK's own error log, with a tag.
void IMP_Log_Error(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- ISP ----------------------------------------------------------------

enum { IMP_SENSOR_BUS_I2C = 1 };

struct ImpSensorInfo {  // 80 bytes, zeroed before it is filled
  char name[32];
  int bus_type;
  char i2c_type[20];
  int i2c_addr;
  int reserved[5];
};

int IMP_ISP_Open(void);
int IMP_ISP_Close(void);
int IMP_ISP_AddSensor(const ImpSensorInfo* sensor);
int IMP_ISP_DelSensor(const ImpSensorInfo* sensor);
int IMP_ISP_EnableSensor(void);
int IMP_ISP_DisableSensor(void);
int IMP_ISP_EnableTuning(void);
int IMP_ISP_DisableTuning(void);

enum { IMP_ISP_RUNNING_MODE_DAY = 0, IMP_ISP_RUNNING_MODE_NIGHT = 1 };

// Exposure attributes: six words.
struct ImpEvAttr {
  std::uint32_t ev;           // word 0: exposure value
  std::uint32_t expo_us;      // word 1: exposure time (us)
  std::uint32_t aux2;         // word 2: unused by camhub
  std::uint32_t again;        // word 3: analogue gain
  std::uint32_t dgain;        // word 4: digital gain
  std::uint32_t aux5;         // word 5: unused by camhub
};

struct ImpAeState {
  std::uint32_t stable;       // non-zero: the exposure has settled
  std::uint32_t target;
  std::uint32_t reserved[2];
};

struct ImpWbAttr {
  std::uint32_t mode;         // first word: white-balance mode (0 auto)
  std::uint32_t rgain;
  std::uint32_t bgain;
};

int IMP_ISP_Tuning_SetContrast(unsigned char contrast);
int IMP_ISP_Tuning_SetBrightness(unsigned char brightness);
int IMP_ISP_Tuning_SetISPRunningMode(int mode);
int IMP_ISP_Tuning_GetEVAttr(ImpEvAttr* attr);
int IMP_ISP_Tuning_GetAeState(ImpAeState* state);
int IMP_ISP_Tuning_GetWB(ImpWbAttr* wb);
int IMP_ISP_Tuning_SetEvStart(std::uint32_t ev);

// ---- frame source -------------------------------------------------------

struct ImpCrop {
  int enable;
  int left;
  int top;
  int width;
  int height;
};

struct ImpScaler {
  int enable;
  int out_width;
  int out_height;
};

struct ImpFsChnAttr {
  int pic_width;
  int pic_height;
  int pix_fmt;
  ImpCrop crop;
  ImpScaler scaler;
  int fps_num;
  int fps_den;
  int nr_vbs;
  int type;             // 0 physical channel
  ImpCrop frame_crop;
};

struct ImpFrame {
  std::uint32_t index;  // sequence number of the frame on its channel
  int width;
  int height;
  int pix_fmt;
  std::uint32_t size;   // bytes of data
  std::uint8_t* data;   // NV12: Y plane, then interleaved UV
  std::int64_t timestamp;  // SDK clock, us
};

int IMP_FrameSource_CreateChn(int chn, const ImpFsChnAttr* attr);
int IMP_FrameSource_DestroyChn(int chn);
int IMP_FrameSource_SetChnAttr(int chn, const ImpFsChnAttr* attr);
int IMP_FrameSource_GetChnAttr(int chn, ImpFsChnAttr* attr);
int IMP_FrameSource_EnableChn(int chn);
int IMP_FrameSource_DisableChn(int chn);
int IMP_FrameSource_SetFrameDepth(int chn, int depth);
int IMP_FrameSource_GetFrame(int chn, ImpFrame** frame);
int IMP_FrameSource_ReleaseFrame(int chn, ImpFrame* frame);

// ---- encoder ------------------------------------------------------------

enum { IMP_ENC_PROFILE_HEVC_MAIN = 0x01000001 };
enum { IMP_ENC_RC_FIXQP = 0, IMP_ENC_RC_CBR = 1 };

struct ImpEncChnAttr {
  std::uint32_t profile;
  int rc_mode;
  int width;
  int height;
  int fps_num;
  int fps_den;
  int gop_len;
  int max_same_scene;
  int init_qp;
  int bitrate_kbps;
};

struct ImpEncPack {
  std::uint32_t offset;    // into the stream buffer; a pack may wrap at its end
  std::uint32_t length;
  std::int64_t timestamp;  // SDK clock, us
  int nal_type;            // H.265 NAL unit type (32 VPS, 33 SPS, 34 PPS, 19/20 IDR, 1 trail)
  int frame_end;           // last pack of the picture
};

struct ImpEncStream {
  std::uint8_t* base;      // stream buffer (a ring)
  std::uint32_t size;      // bytes of the buffer
  ImpEncPack* packs;
  std::uint32_t pack_count;
  std::uint32_t seq;
};

struct ImpEncChnStat {
  int registered;
  std::uint32_t left_pics;
  std::uint32_t left_stream_bytes;
  std::uint32_t left_stream_frames;
};

int IMP_Encoder_CreateGroup(int grp);
int IMP_Encoder_DestroyGroup(int grp);
int IMP_Encoder_SetDefaultParam(ImpEncChnAttr* attr, std::uint32_t profile, int rc_mode, int width, int height,
                                int fps_num, int fps_den, int gop_len, int max_same_scene, int init_qp,
                                int bitrate_kbps);
int IMP_Encoder_CreateChn(int chn, const ImpEncChnAttr* attr);
int IMP_Encoder_DestroyChn(int chn);
int IMP_Encoder_RegisterChn(int grp, int chn);
int IMP_Encoder_UnRegisterChn(int chn);
int IMP_Encoder_Query(int chn, ImpEncChnStat* stat);
int IMP_Encoder_StartRecvPic(int chn);
int IMP_Encoder_StopRecvPic(int chn);
// 0 when a stream is ready within timeout_ms (SDK time), -1 on time-out.
int IMP_Encoder_PollingStream(int chn, std::uint32_t timeout_ms);
int IMP_Encoder_GetStream(int chn, ImpEncStream* stream, bool block);
int IMP_Encoder_ReleaseStream(int chn, ImpEncStream* stream);

// ---- OSD ----------------------------------------------------------------

enum { IMP_OSD_RGN_COVER = 4, IMP_OSD_RGN_PIC = 5 };

struct ImpPoint {
  int x;
  int y;
};

struct ImpOsdRgnAttr {
  int type;             // IMP_OSD_RGN_COVER or IMP_OSD_RGN_PIC
  ImpPoint p0;          // top-left corner, inclusive
  ImpPoint p1;          // bottom-right corner, inclusive
  int fmt;              // IMP_PIXFMT_BGRA
  const void* picture;  // picture: BGRA pixels of the rectangle (may be null)
  std::uint32_t color;  // cover: BGRA colour (alpha in the top byte)
};

struct ImpOsdGrpRgnAttr {
  int show;
  ImpPoint offset;
  float scale_x;
  float scale_y;
  int global_alpha_en;
  int fg_alpha;
  int bg_alpha;
  int layer;
};

struct ImpOsdRgnData {
  const void* picture;  // BGRA pixels of the rectangle; copied by the SDK
};

int IMP_OSD_SetPoolSize(int bytes);
int IMP_OSD_CreateGroup(int grp);
int IMP_OSD_DestroyGroup(int grp);
int IMP_OSD_CreateRgn(const ImpOsdRgnAttr* attr);  // the handle, or -1
int IMP_OSD_DestroyRgn(int handle);
int IMP_OSD_RegisterRgn(int handle, int grp, const ImpOsdGrpRgnAttr* attr);
int IMP_OSD_UnRegisterRgn(int handle, int grp);
int IMP_OSD_SetRgnAttr(int handle, const ImpOsdRgnAttr* attr);
int IMP_OSD_GetRgnAttr(int handle, ImpOsdRgnAttr* attr);
int IMP_OSD_GetGrpRgnAttr(int handle, int grp, ImpOsdGrpRgnAttr* attr);
int IMP_OSD_SetGrpRgnAttr(int handle, int grp, const ImpOsdGrpRgnAttr* attr);
int IMP_OSD_Start(int grp);
int IMP_OSD_ShowRgn(int handle, int grp, int show);
int IMP_OSD_UpdateRgnAttrData(int handle, const ImpOsdRgnData* data);

// ---- audio input --------------------------------------------------------

enum { IMP_AUDIO_MONO = 1 };

struct ImpAudioAttr {
  int samplerate;
  int bitwidth;
  int soundmode;
  int frm_num;
  int num_per_frm;
  int chn_cnt;
};

struct ImpAudioChnParam {
  int usr_frm_depth;
  int reserved;
};

struct ImpAudioFrame {
  int bitwidth;
  int soundmode;
  std::uint8_t* data;
  std::int64_t timestamp;  // SDK clock, us: capture time of the first sample
  std::uint32_t seq;
  std::uint32_t len;       // bytes
};

int IMP_AI_SetPubAttr(int dev, const ImpAudioAttr* attr);
int IMP_AI_GetPubAttr(int dev, ImpAudioAttr* attr);
int IMP_AI_Enable(int dev);
int IMP_AI_Disable(int dev);
int IMP_AI_SetChnParam(int dev, int chn, const ImpAudioChnParam* param);
int IMP_AI_GetChnParam(int dev, int chn, ImpAudioChnParam* param);
int IMP_AI_EnableChn(int dev, int chn);
int IMP_AI_DisableChn(int dev, int chn);
int IMP_AI_SetVol(int dev, int chn, int vol);
int IMP_AI_GetVol(int dev, int chn, int* vol);
int IMP_AI_SetGain(int dev, int chn, int gain);
int IMP_AI_GetGain(int dev, int chn, int* gain);
int IMP_AI_PollingFrame(int dev, int chn, std::uint32_t timeout_ms);
int IMP_AI_GetFrame(int dev, int chn, ImpAudioFrame* frame, bool block);
int IMP_AI_ReleaseFrame(int dev, int chn, ImpAudioFrame* frame);

}  // extern "C"
