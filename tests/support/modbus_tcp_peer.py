#!/usr/bin/python3
"""A Modbus TCP slave of another make: pymodbus's TCP server.

usage: modbus_tcp_peer.py HOST SLAVE [--ignore-writes] [TABLE:ADDRESS=VALUE ...]
TABLE is hr (holding registers), ir (input registers), co (coils) or di
(discrete inputs). With --ignore-writes the slave acknowledges writes and
keeps its values, as a device does for a read-only register. Listens on
HOST (127.0.0.1 or ::1), a free port; prints "port N" once it serves, then
serves until stdin closes."""

import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer


class WriteIgnoringBlock(ModbusSequentialDataBlock):
    def setValues(self, address, values):
        pass


def data_block(args, table, ignore_writes):
    values = [0] * 0x10000
    for arg in args:
        if arg.startswith(table + ":"):
            address, value = arg[len(table) + 1:].split("=")
            values[int(address, 0)] = int(value, 0) & 0xFFFF
    # pymodbus's data block is 1-based inside: the protocol address A is
    # kept at A + 1.
    block = WriteIgnoringBlock if ignore_writes else ModbusSequentialDataBlock
    return block(1, values)


async def main():
    host, slave = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    ignore = "--ignore-writes" in args
    store = ModbusSlaveContext(hr=data_block(args, "hr", ignore), ir=data_block(args, "ir", ignore),
                               co=data_block(args, "co", ignore), di=data_block(args, "di", ignore),
                               zero_mode=False)
    context = ModbusServerContext(slaves={slave: store}, single=False)
    server = ModbusTcpServer(context, address=(host, 0), ignore_missing_slaves=True)
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    serving.cancel()


asyncio.run(main())
