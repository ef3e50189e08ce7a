#!/usr/bin/env python3
# Calls the console's XML-RPC server the way another program would, with Python's own client.
#
#   rpc_client.py PORT [--timed] CALL...
#
# Each CALL is a JSON array: the method name, then its arguments. One JSON line is written per
# call: {"result": ...} or {"fault": code, "message": text}; a call the server never answered
# (the connection closed, reset or timed out) is {"error": text}. With --timed every line also
# holds "seconds", the time the call took from connecting to the answer.
import http.client
import json
import socket
import sys
import time
import xmlrpc.client

args = sys.argv[2:]
timed = bool(args) and args[0] == "--timed"
if timed:
    args = args[1:]
# a server that never answers fails the test instead of hanging it
socket.setdefaulttimeout(10 if timed else 60)

proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{int(sys.argv[1])}/RPC2", allow_none=True)
for call in args:
    name, *params = json.loads(call)
    start = time.monotonic()
    try:
        line = {"result": getattr(proxy, name)(*params)}
    except xmlrpc.client.Fault as fault:
        line = {"fault": fault.faultCode, "message": fault.faultString}
    except (OSError, http.client.HTTPException, xmlrpc.client.ProtocolError) as e:
        line = {"error": f"{type(e).__name__}: {e}"}
    if timed:
        line["seconds"] = round(time.monotonic() - start, 3)
    print(json.dumps(line, sort_keys=True), flush=True)
