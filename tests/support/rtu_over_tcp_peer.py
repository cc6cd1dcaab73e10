#!/usr/bin/python3
"""A Modbus slave that takes RTU frames over a TCP connection (pymodbus's TCP
server with its RTU framer), as a serial device server would pass them on.

usage: rtu_over_tcp_peer.py SLAVE (ADDRESS=VALUE ... | --registers FILE)
Holding registers from ADDRESS=VALUE pairs (input registers from
input:ADDRESS=VALUE), or from a simulator register
file ({"0x0101": 1, ...}; "ramp" and "roundStart" are the simulator's own
and left out). Listens on 127.0.0.1, a free port; prints "port N" once it
serves, then serves until stdin closes."""

import asyncio
import json
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.server.async_io import ModbusTcpServer


def register_pairs(args, prefix=""):
    if args[:1] != ["--registers"]:
        return [arg[len(prefix):].split("=") for arg in args
                if arg.startswith(prefix) and (prefix or not arg.startswith("input:"))]
    if prefix:
        return []
    with open(args[1], encoding="utf-8") as file:
        table = json.load(file)
    return [(key, str(value)) for key, value in table.items()
            if key not in ("ramp", "roundStart")]


def data_block(args, prefix=""):
    values = [0] * 0x10000
    for address, value in register_pairs(args, prefix):
        values[int(address, 0)] = int(value, 0) & 0xFFFF
    # pymodbus's data block is 1-based inside: the protocol address A is
    # kept at A + 1.
    return ModbusSequentialDataBlock(1, values)


async def main():
    slave = int(sys.argv[1])
    store = ModbusSlaveContext(hr=data_block(sys.argv[2:]),
                               ir=data_block(sys.argv[2:], "input:"), zero_mode=False)
    context = ModbusServerContext(slaves={slave: store}, single=False)
    server = ModbusTcpServer(context, framer=ModbusRtuFramer, address=("127.0.0.1", 0),
                             ignore_missing_slaves=True)
    serving = asyncio.ensure_future(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"port {port}", flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    serving.cancel()


asyncio.run(main())
