#!/usr/bin/python3
"""Writes a tiny recognition model with the SenseVoice interface, and its token
list, for the speech tests: model.int8.onnx and tokens.txt in the folder given.

The model takes the features x (N, T, 560, float), x_length, language and
text_norm (N, int32) and gives logits (N, 4 + T, V): four leading frames that
name the language, emotion, event and normalisation tags, then T frames that
all name one word, which greedy CTC decoding reads as that word once. Whatever
is spoken, each recognised segment reads "<|zh|><|NEUTRAL|><|Speech|>" + word.

Usage: sensevoice_test_model.py <folder> [word [size]]
A size pads the model file to about that many bytes (a metadata entry that the
runtime does not read), for downloads that take a while.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    folder = sys.argv[1]
    word = sys.argv[2] if len(sys.argv) > 2 else "你好"
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    tokens = ["<blk>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|auto|>",
              "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>", word]
    ids = {t: i for i, t in enumerate(tokens)}
    vocab = len(tokens)

    def rows(names):
        a = np.full((1, len(names), vocab), -10.0, dtype=np.float32)
        for i, n in enumerate(names):
            a[0, i, ids[n]] = 10.0
        return a

    prefix = numpy_helper.from_array(rows(["<|zh|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"]), "prefix")
    body = numpy_helper.from_array(rows([word]), "body")
    consts = [
        prefix, body,
        numpy_helper.from_array(np.array([0], dtype=np.int64), "i0"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "i1"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "i2"),
        numpy_helper.from_array(np.array([4], dtype=np.int64), "four"),
        numpy_helper.from_array(np.array([vocab], dtype=np.int64), "vocab"),
    ]
    nodes = [
        helper.make_node("Shape", ["x"], ["shape"]),
        helper.make_node("Slice", ["shape", "i0", "i1"], ["n"]),
        helper.make_node("Slice", ["shape", "i1", "i2"], ["t"]),
        helper.make_node("Concat", ["n", "four", "vocab"], ["prefix_shape"], axis=0),
        helper.make_node("Concat", ["n", "t", "vocab"], ["body_shape"], axis=0),
        helper.make_node("Expand", ["prefix", "prefix_shape"], ["prefix_frames"]),
        helper.make_node("Expand", ["body", "body_shape"], ["body_frames"]),
        helper.make_node("Concat", ["prefix_frames", "body_frames"], ["logits"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "sensevoice-test",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", 560]),
         helper.make_tensor_value_info("x_length", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("language", TensorProto.INT32, ["N"]),
         helper.make_tensor_value_info("text_norm", TensorProto.INT32, ["N"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "L", vocab])],
        initializer=consts)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    meta = {
        "vocab_size": vocab, "blank_id": 0, "lfr_window_size": 7, "lfr_window_shift": 6,
        "normalize_samples": 0, "with_itn": ids["<|withitn|>"], "without_itn": ids["<|woitn|>"],
        "lang_auto": ids["<|auto|>"], "lang_zh": ids["<|zh|>"], "lang_en": ids["<|en|>"],
        "lang_ja": ids["<|ja|>"], "lang_ko": ids["<|ko|>"], "lang_yue": ids["<|yue|>"],
        "neg_mean": ",".join(["0"] * 560), "inv_stddev": ",".join(["1"] * 560),
    }
    for k, v in meta.items():
        p = model.metadata_props.add()
        p.key, p.value = k, str(v)
    if size > 0:
        p = model.metadata_props.add()
        p.key, p.value = "padding", "p" * size
    onnx.checker.check_model(model)
    os.makedirs(folder, exist_ok=True)
    onnx.save(model, os.path.join(folder, "model.int8.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens):
            f.write(f"{t} {i}\n")


if __name__ == "__main__":
    main()
