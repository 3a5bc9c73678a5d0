#!/usr/bin/python3
"""Writes a tiny speaker diarization set that the real sherpa-onnx library loads and runs.

segmentation.int8.onnx is shaped like pyannote's segmentation model: two 129-tap Hann-windowed
cosine filters (300 Hz and 2 kHz) over the samples, squared and averaged over 160 samples per
frame, give powerset scores where a 300 Hz frame is speaker 0, a 2 kHz frame speaker 1 and a quiet
frame nobody. embedding.onnx is shaped like a 3D-Speaker extractor: the time mean of the 80 fbank
features minus its own mean, so the two tones get far-apart embeddings. A clip of 300 Hz, 2 kHz
and 300 Hz again therefore reads as two speakers.

  make_diarizer_models.py OUT_DIR [--table FILE]

--table adds the two files' rows ({"set": "diarizer", "file", "url": "", "sha256", "size"}) to the
JSON array in FILE (a new array when FILE is missing).

Run it with Debian's /usr/bin/python3 (python3-onnx, python3-numpy).
"""
import argparse
import hashlib
import json
import os

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from make_speech_models import OPSET, save

TAPS = 129
FRAME = 160


def segmentation(path):
    n = np.arange(TAPS)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / (TAPS - 1))
    filters = np.stack([window * np.cos(2 * np.pi * f * n / 16000) for f in (300.0, 2000.0)])
    weights = filters.reshape(2, 1, TAPS).astype(np.float32)
    # Powerset classes of three speakers, two at a time: {}, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
    scores = np.zeros((2, 7), dtype=np.float32)
    scores[0, 1] = 1.0
    scores[1, 2] = 1.0
    bias = np.array([1.0, 0, 0, -100, -100, -100, -100], dtype=np.float32)
    init = [numpy_helper.from_array(weights, "filters"), numpy_helper.from_array(scores, "scores"),
            numpy_helper.from_array(bias, "bias")]
    graph = helper.make_graph(
        [
            helper.make_node("Conv", ["x", "filters"], ["band"], pads=[TAPS // 2, TAPS // 2]),
            helper.make_node("Mul", ["band", "band"], ["power"]),
            helper.make_node("AveragePool", ["power"], ["energy"], kernel_shape=[FRAME], strides=[FRAME]),
            helper.make_node("Transpose", ["energy"], ["frames"], perm=[0, 2, 1]),
            helper.make_node("MatMul", ["frames", "scores"], ["logits"]),
            helper.make_node("Add", ["logits", "bias"], ["y"]),
        ],
        "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, "S"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", "F", 7])],
        initializer=init,
    )
    save(graph, path, {
        "model_type": "pyannote-segmentation-3.0", "sample_rate": 16000, "window_size": 80000,
        "receptive_field_size": FRAME, "receptive_field_shift": FRAME, "num_speakers": 3,
        "powerset_max_classes": 2, "num_classes": 7,
    })


def embedding(path):
    graph = helper.make_graph(
        [
            helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=0),
            helper.make_node("ReduceMean", ["mean"], ["level"], axes=[1], keepdims=1),
            helper.make_node("Sub", ["mean", "level"], ["embedding"]),
        ],
        "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 80])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 80])],
    )
    save(graph, path, {
        "output_dim": 80, "sample_rate": 16000, "normalize_samples": 1, "language": "English",
        "framework": "3d-speaker",
    })


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--table")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    segmentation(os.path.join(args.out, "segmentation.int8.onnx"))
    embedding(os.path.join(args.out, "embedding.onnx"))

    if args.table:
        rows = []
        if os.path.exists(args.table):
            with open(args.table, encoding="utf-8") as f:
                rows = [r for r in json.load(f) if r.get("set") != "diarizer"]
        for name in ["segmentation.int8.onnx", "embedding.onnx"]:
            data = open(os.path.join(args.out, name), "rb").read()
            rows.append({"set": "diarizer", "file": name, "url": "",
                         "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)})
        with open(args.table, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
