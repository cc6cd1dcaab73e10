#pragma once

#include "host/SPModbus.h"
#include "qv520/QV520_Data_t.h"
#include "unidata/UniDataDevice.h"

// The QV520 driver: every round reads the status block (0x0101 x 2), the
// register table (0x0300 x 32) and the values block (0x0500 x 18), one read
// at a time, then completes the round.
class QV520 : public UniDataDevice<QV520_Data_t, SPModbus, kQV520RecordType> {
 public:
  QV520();
  ~QV520() override;

  int RefreshStatus() override;
  int process_payload(SPModbus::tab_type tab, unsigned int count) override;

 private:
  int take_status_block(unsigned int count);
  int take_table_block(unsigned int count);
  int take_values_block(unsigned int count);
  int refuse_short_block(const char* block, unsigned int count, unsigned int needed) const;
};
