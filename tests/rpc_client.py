#!/usr/bin/env python3
# Calls the console's XML-RPC server the way another program would, with Python's own client.
#
#   rpc_client.py PORT CALL...
#
# Each CALL is a JSON array: the method name, then its arguments. One JSON line is written per
# call: {"result": ...} or {"fault": code, "message": text}.
import json
import socket
import sys
import xmlrpc.client

socket.setdefaulttimeout(60)  # a server that never answers fails the test instead of hanging it

proxy = xmlrpc.client.ServerProxy(f"http://127.0.0.1:{int(sys.argv[1])}/RPC2", allow_none=True)
for call in sys.argv[2:]:
    name, *args = json.loads(call)
    try:
        print(json.dumps({"result": getattr(proxy, name)(*args)}, sort_keys=True), flush=True)
    except xmlrpc.client.Fault as fault:
        print(json.dumps({"fault": fault.faultCode, "message": fault.faultString}, sort_keys=True), flush=True)
