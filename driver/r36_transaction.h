#pragma once
// R36 transactions: a command paired with the response that answers it.
//
// One parameter read, as the Mirel device runs it:
//   CParamReadTransaction t;
//   t.command.SetType(type); t.command.SetIndex(start); t.command.SetCount(n);
//   CPacket received;
//   uint32_t code = port.TransceivePacket(t.GetCommand().Serialize().Image(), received.Image());
//   if (code == 0 && t.GetResponse().Parse(received)) ... t.response.GetValues(values);
// Parse refuses another command code (a fault packet, or the untouched packet
// an ACK leaves) and a count the packet cannot hold.
#include "driver/r36_command.h"
#include "driver/r36_monitor_read.h"
#include "driver/r36_param_read.h"
#include "driver/r36_param_write.h"
#include "driver/r36_return_codes.h"

namespace R36SPI {

class CTransactionBase {
public:
    virtual ICmd &GetCommand() = 0;
    virtual ICmdResponse &GetResponse() = 0;

protected:
    // Transactions live on the stack of their operation; nobody deletes one
    // through this base.
    ~CTransactionBase() = default;
};

template <class Command, class Response>
class CConcreteTransaction final : public CTransactionBase {
public:
    Command &GetCommand() override { return command; }
    Response &GetResponse() override { return response; }

    CFault fault; // the transport's fault record, 0 unless set
    Command command;
    Response response;
};

using CParamReadTransaction = CConcreteTransaction<CCmdParamRd, CCmdParamRdResponse>;
using CParamWriteTransaction = CConcreteTransaction<CCmdParamWr, CCmdParamWrResponse>;
using CMonitorReadTransaction = CConcreteTransaction<CCmdMonitorRd, CCmdMonitorRdResponse>;

} // namespace R36SPI
