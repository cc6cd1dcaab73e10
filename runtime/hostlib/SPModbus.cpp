/*
 * Passes Modbus settings and register reads to the controller's hooks, while raw bytes are
 * ignored.
 */
#include "host/SPModbus.h"

#include "controller_access.h"

using smd_host::with_controller;

SPModbus::SPModbus() = default;

SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value& setting) {
  // The neutral answer is 1 here, not 0, the same value SMDController's default hook gives.
  return with_controller(*this, 1,
                         [&](SMDController& c) { return c.OnModbusInitSetting(*this, setting); });
}

int SPModbus::process(unsigned char*, unsigned int) { return 0; }

int SPModbus::modbus_read_registers(int start, int count) {
  return with_controller(*this, 0,
                         [&](SMDController& c) { return c.OnReadRegisters(*this, start, count); });
}
