/*
 * Gives the controller's hooks neutral results: the arguments go unread and the answer is 0 or
 * false, apart from the Modbus settings hook, which answers 1.
 */
#include "host/SMDController.h"

SMDController::SMDController() = default;

SMDController::~SMDController() = default;

int SMDController::OnSendSP(SMDVDevice&, int, const unsigned char*, unsigned int, bool) {
  return 0;
}

int SMDController::OnReset(SMDSPDevice&) { return 0; }

bool SMDController::OnCheckAOReport(SMDVDevice&, const std::string&, float) { return false; }

int SMDController::OnCheckThreshold(SMDVDevice&, const std::string&, const std::string&,
                                    const float&, int) {
  return 0;
}

int SMDController::OnDoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>&) {
  return 0;
}

int SMDController::OnSaveDeviceHistory(SMDVDevice&, const unsigned char*, unsigned int) {
  return 0;
}

int SMDController::OnRefreshStatus(SMDSPDevice&) { return 0; }

int SMDController::OnReadRegisters(SPModbus&, int, int) { return 0; }

// Matches the neutral 1 in SPModbus::InitSetting, so settings get the same result from this hook
// as with no controller.
int SMDController::OnModbusInitSetting(SPModbus&, const Json::Value&) { return 1; }
