"""POST /orrel/powershift through a real server."""


import httpx
import numpy as np

from conftest import task_file
from test_powershift_detect import sweep


def test_powershift_route(server):
    base, _ = server
    rng = np.random.default_rng(11)
    freq, amp, s21 = sweep(rng, lambda j: 100)
    good = task_file({"q1": [freq, amp, s21], "q2": (freq, amp, np.full_like(s21, 100))})
    short_axis = task_file({"q1": [freq[:-3], amp, s21]})
    not_an_array = task_file({"q1": [freq, amp, s21.tolist()]})
    parts = [("files", (name, content, "application/octet-stream"))
             for name, content in [("a.npy", good), ("b.npy", short_axis), ("c.npy", not_an_array)]]
    response = httpx.post(f"{base}/orrel/powershift", files=parts, timeout=60)
    assert response.status_code == 200
    body = response.json()
    assert body["type"] == "powershift"
    first, second, third = body["results"]
    assert first["q_list"] == ["q1", "q2"] and first["class_num_list"] == [1, 5]
    assert first["confs"][1] == -1 and first["status"] == "success"
    assert second["status"] == "failed" and "不一致" in second["error"]
    assert third["status"] == "failed" and "'T'" in third["error"]
