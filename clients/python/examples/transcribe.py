import signal, sys
from vn_speech import Final, Listener

with Listener("en-US", options=sys.argv[1:]) as listener:
    signal.signal(signal.SIGINT, lambda *_: listener.stop())  # Ctrl-C says "stop"
    for event in listener:
        if isinstance(event, Final):
            print(event.text, flush=True)
end = listener.wait()
print(end.reason, end.error or "")
