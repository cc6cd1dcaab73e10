/*
 * Defines the interface's constructor and destructor out of line, both defaulted.
 */
#include "host/VDeviceInterface.h"

VDeviceInterface::VDeviceInterface() = default;

VDeviceInterface::~VDeviceInterface() = default;
