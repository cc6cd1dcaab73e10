/*
 * Forwards Reset and RefreshStatus to the controller through with_controller, and answers 0 or
 * false to raw bytes and port calls without reading their arguments.
 */
#include "host/SMDSPDevice.h"

#include "controller_access.h"

using smd_host::with_controller;

SMDSPDevice::SMDSPDevice() = default;

SMDSPDevice::~SMDSPDevice() = default;

int SMDSPDevice::Reset() {
  return with_controller(*this, 0, [&](SMDController& c) { return c.OnReset(*this); });
}

// The base class stores the weak reference and the id. Until Init or InitV has supplied a live
// controller, Reset and RefreshStatus return 0 without calling a hook.
int SMDSPDevice::Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
                      const Json::Value& setting) {
  return SMDVDevice::Init(std::move(controller), data_id, setting);
}

int SMDSPDevice::RefreshStatus() {
  return with_controller(*this, 0, [&](SMDController& c) { return c.OnRefreshStatus(*this); });
}

// The stand-in host talks to the line through libmodbus, so raw bytes never
// pass through a device: these answer "nothing done".
int SMDSPDevice::process(unsigned char*, unsigned int) { return 0; }

bool SMDSPDevice::IsProcessing() { return false; }

bool SMDSPDevice::IsStalled() { return false; }

int SMDSPDevice::SendData(const unsigned char*, unsigned int) { return 0; }

int SMDSPDevice::SendParityData(const unsigned char*, unsigned int, EnumParity) { return 0; }

int SMDSPDevice::OpenPort() { return 0; }

int SMDSPDevice::ClosePort() { return 0; }
