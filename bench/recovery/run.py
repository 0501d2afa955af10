#!/usr/bin/python3
"""The cost of one recovery copy of a 5 MB tab, through the real pennoak-bridge as the page calls
it (`recovery_put`), against a plain save of the same text to a file (`save`), run in turn in
one bridge process: the median of each and the median of the pairwise ratios, with the load
average. The page makes this call 3 s after typing stops, never in the key path.
    bench/recovery/run.py [pairs]   (PENNOAK_BUILD: the build tree, default build/)"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testing"))
from bridge_driver import Bridge  # noqa: E402


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    line = "| 2024/04/01 | 営業部 | 見積書の確認と送付、先方への連絡 | 済 |\n"
    text = line * (5_000_000 // len(line.encode()))
    with tempfile.TemporaryDirectory() as tmp:
        env = {"XDG_STATE_HOME": os.path.join(tmp, "state")}
        target = os.path.join(tmp, "big.md")
        put, save = [], []
        with Bridge(env=env) as br:
            for i in range(pairs + 1):
                t = time.perf_counter()
                assert br.call("recovery_put", ["1", target, "big.md", "utf-8", text])["ok"]
                p = time.perf_counter() - t
                t = time.perf_counter()
                assert br.call("save", [target, text, "utf-8"])["ok"]
                s = time.perf_counter() - t
                if i:  # the first pair warms up
                    put.append(p)
                    save.append(s)
    ratios = [p / s for p, s in zip(put, save)]
    print(f"text {len(text.encode()) / 1e6:.1f} MB, {pairs} pairs, load average {os.getloadavg()[0]:.1f}")
    print(f"recovery_put median {statistics.median(put) * 1000:.1f} ms")
    print(f"save         median {statistics.median(save) * 1000:.1f} ms")
    print(f"median of pairwise ratios {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
