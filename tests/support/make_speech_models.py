#!/usr/bin/python3
"""Writes a tiny speech recognizer set that the real sherpa-onnx library loads and runs.

It is shaped like a NeMo TDT transducer: the encoder averages the log-mel features of each frame,
the decoder hands back the one-hot of the last token, and the joiner, on a frame whose mean log-mel
is above -8 (anything louder than near silence), emits the token after the last one in the token
list and then the blank; quiet frames give the blank. Any loud clip therefore reads as the token
list spoken once ("hi there!" for the default list).

  make_speech_models.py OUT_DIR [--tokens "▁hi ▁there !"] [--set NAME] [--table FILE] [--url BASE]

--table writes a JSON array of {"set","file","url","sha256","size"} rows for the four files
(the url is BASE + "/" + file name when --url is given, else empty).

Run it with Debian's /usr/bin/python3 (python3-onnx, python3-numpy).
"""
import argparse
import hashlib
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]


def save(graph, path, metadata):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="nubix-tests")
    model.ir_version = 8
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path, vocab_size):
    graph = helper.make_graph(
        [
            helper.make_node("ReduceMean", ["audio_signal"], ["outputs"], axes=[1], keepdims=1),
            helper.make_node("Identity", ["length"], ["encoded_lengths"]),
        ],
        "encoder",
        [
            helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", 80, "T"]),
            helper.make_tensor_value_info("length", TensorProto.INT64, ["B"]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, "T"]),
            helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"]),
        ],
    )
    save(graph, path, {
        "vocab_size": vocab_size, "subsampling_factor": 1, "normalize_type": "NA",
        "pred_rnn_layers": 1, "pred_hidden": 4 if vocab_size < 4 else vocab_size + 1,
        "feat_dim": 80, "url": "tiny-tdt-test-model",
    })


def decoder(path, hidden):
    depth_values = [
        numpy_helper.from_array(np.array(hidden, dtype=np.int64), "depth"),
        numpy_helper.from_array(np.array([0.0, 1.0], dtype=np.float32), "onehot_values"),
    ]
    graph = helper.make_graph(
        [
            helper.make_node("Cast", ["targets"], ["targets64"], to=TensorProto.INT64),
            helper.make_node("OneHot", ["targets64", "depth", "onehot_values"], ["onehot"], axis=-1),
            helper.make_node("Transpose", ["onehot"], ["outputs"], perm=[0, 2, 1]),
            helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
            helper.make_node("Identity", ["states_in_1"], ["states_out_1"]),
            helper.make_node("Identity", ["states_in_2"], ["states_out_2"]),
        ],
        "decoder",
        [
            helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
            helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
            helper.make_tensor_value_info("states_in_1", TensorProto.FLOAT, [1, "B", hidden]),
            helper.make_tensor_value_info("states_in_2", TensorProto.FLOAT, [1, "B", hidden]),
        ],
        [
            helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", hidden, 1]),
            helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
            helper.make_tensor_value_info("states_out_1", TensorProto.FLOAT, [1, "B", hidden]),
            helper.make_tensor_value_info("states_out_2", TensorProto.FLOAT, [1, "B", hidden]),
        ],
        initializer=depth_values,
    )
    save(graph, path, {})


def joiner(path, vocab, hidden):
    blank = vocab - 1
    # next_token[last]: the token list in order, then the blank after the last one; the decoder
    # starts from the blank, so the walk begins with the first token.
    step = np.zeros((hidden, vocab), dtype=np.float32)
    for last in range(hidden):
        if last == blank:
            nxt = 0
        elif last < blank:
            nxt = last + 1 if last + 1 < blank else blank
        else:
            nxt = blank
        step[last, nxt] = 10.0
    blank_row = np.zeros((1, vocab), dtype=np.float32)
    blank_row[0, blank] = 10.0
    durations = np.array([[0.0, 10.0, 0.0, 0.0, 0.0]], dtype=np.float32)  # always skip one frame
    init = [
        numpy_helper.from_array(step, "step"),
        numpy_helper.from_array(blank_row, "blank_row"),
        numpy_helper.from_array(durations, "durations"),
        numpy_helper.from_array(np.array([-8.0], dtype=np.float32), "threshold"),
        numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one"),
        numpy_helper.from_array(np.zeros((1, 5), dtype=np.float32), "zero_row"),
        numpy_helper.from_array(np.array([-1, 1, 1, vocab + 5], dtype=np.int64), "out_shape"),
    ]
    nodes = [
        helper.make_node("Flatten", ["encoder_outputs"], ["enc"], axis=1),
        helper.make_node("Flatten", ["decoder_outputs"], ["dec"], axis=1),
        helper.make_node("Greater", ["enc", "threshold"], ["loud_b"]),
        helper.make_node("Cast", ["loud_b"], ["loud"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one", "loud"], ["quiet"]),
        helper.make_node("MatMul", ["dec", "step"], ["walk"]),
        helper.make_node("Mul", ["walk", "loud"], ["walk_loud"]),
        helper.make_node("Mul", ["quiet", "blank_row"], ["blank_quiet"]),
        helper.make_node("Add", ["walk_loud", "blank_quiet"], ["tokens"]),
        helper.make_node("Mul", ["loud", "zero_row"], ["dur_zero"]),
        helper.make_node("Add", ["dur_zero", "durations"], ["dur"]),
        helper.make_node("Concat", ["tokens", "dur"], ["flat"], axis=1),
        helper.make_node("Reshape", ["flat", "out_shape"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "joiner",
        [
            helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", 1, 1]),
            helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["B", hidden, 1]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["B", 1, 1, vocab + 5])],
        initializer=init,
    )
    save(graph, path, {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--tokens", default="\u2581hi \u2581there !")
    parser.add_argument("--set", default="parakeet-tdt-0.6b-v3-int8")
    parser.add_argument("--table")
    parser.add_argument("--url", default="")
    args = parser.parse_args()

    words = args.tokens.split()
    vocab = len(words) + 1  # and the blank
    hidden = max(4, vocab)
    os.makedirs(args.out, exist_ok=True)
    encoder(os.path.join(args.out, "encoder.int8.onnx"), len(words))
    decoder(os.path.join(args.out, "decoder.int8.onnx"), hidden)
    joiner(os.path.join(args.out, "joiner.int8.onnx"), vocab, hidden)
    with open(os.path.join(args.out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, w in enumerate(words + ["<blk>"]):
            f.write(f"{w} {i}\n")

    if args.table:
        rows = []
        for name in ["encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"]:
            data = open(os.path.join(args.out, name), "rb").read()
            rows.append({
                "set": args.set, "file": name,
                "url": f"{args.url}/{name}" if args.url else "",
                "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
            })
        with open(args.table, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
