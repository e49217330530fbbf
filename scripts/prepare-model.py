#!/usr/bin/env python3
"""Writes the listener's English model from the Moonshine wheel's files.

    prepare-model.py WHEEL-FOLDER VAD-WHEEL-FOLDER OUT-FOLDER

The wheel's models are ONNX Runtime's .ort form with int8 weights that are
turned back into floats on every decoder step: ONNX Runtime folds such
constants only when it loads an ONNX model. So each model is written out as
ONNX, folded once here, and the decoder's matrix products and its token
embedding (a 55 MB float table otherwise, of which each step reads one row)
are quantised again to int8 (the encoder stays float32: an int8 one loses
words). The tokens file is the tokenizer's table in the engine's text form,
and a manifest records each file's size and SHA-256, which the listener checks
before the engine reads anything (the files' names are those of
platform/linux/speech/model_kinds.tsv). Silero's voice activity model, from its own
wheel, goes beside them as it is: it tells the listener when the voice stops.
"""

import base64
import os
import shutil
import sys
import tempfile

import onnx
import onnxruntime as ort
from onnxruntime.quantization import QuantType, quantize_dynamic

import model_kinds

MODEL = "moonshine_cpp-0.1.4.data/purelib/moonshine_cpp/models/base-en"
LICENSE = "moonshine_cpp-0.1.4.data/purelib/moonshine_cpp/LICENSE"
VAD = "silero_vad/data/silero_vad.onnx"
VAD_LICENSE = "silero_vad-6.3.dist-info/licenses/LICENSE"


def resave(src, dst, level):
    options = ort.SessionOptions()
    options.graph_optimization_level = level
    options.optimized_model_filepath = dst
    options.log_severity_level = 3
    ort.InferenceSession(src, options, providers=["CPUExecutionProvider"])


def name_subgraphs(path):
    # Written from an .ort model, the graph and its If branches have no names, and the
    # checker (and the quantiser after it) refuses graphs without one.
    model = onnx.load(path)
    count = 0

    def walk(graph):
        nonlocal count
        for node in graph.node:
            for attr in node.attribute:
                for sub in ([attr.g] if attr.type == onnx.AttributeProto.GRAPH else list(attr.graphs)):
                    if not sub.name:
                        count += 1
                        sub.name = f"{node.name or node.op_type}_{attr.name}_{count}"
                    walk(sub)

    if not model.graph.name:
        model.graph.name = "main"
    walk(model.graph)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def fold(src, dst, work):
    plain = os.path.join(work, os.path.basename(dst) + ".plain.onnx")
    resave(src, plain, ort.GraphOptimizationLevel.ORT_DISABLE_ALL)
    name_subgraphs(plain)
    resave(plain, dst, ort.GraphOptimizationLevel.ORT_ENABLE_BASIC)


def write_tokens(tokenizer, dst):
    data = open(tokenizer, "rb").read()
    lines, i = [], 0
    while i < len(data):
        n = data[i]
        token = data[i + 1 : i + 1 + n]
        if len(token) != n:
            sys.exit(f"{tokenizer}: cut short at token {len(lines)}")
        lines.append(f"{base64.b64encode(token).decode()} {len(lines)}\n")
        i += 1 + n
    with open(dst, "w") as out:
        out.writelines(lines)


def main():
    wheel, vad_wheel, out = sys.argv[1], sys.argv[2], sys.argv[3]
    files = dict(model_kinds.kind("moonshine").files)
    src = os.path.join(wheel, MODEL)
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        fold(os.path.join(src, "encoder_model.ort"), os.path.join(out, files["encoder"]), work)
        decoder = os.path.join(work, "decoder.float.onnx")
        fold(os.path.join(src, "decoder_model_merged.ort"), decoder, work)
        quantize_dynamic(
            decoder,
            os.path.join(out, files["merged_decoder"]),
            weight_type=QuantType.QInt8,
            op_types_to_quantize=["MatMul", "Gather"],
            extra_options={"EnableSubgraph": True},
        )
    write_tokens(os.path.join(src, "tokenizer.bin"), os.path.join(out, files["tokens"]))
    shutil.copy(os.path.join(wheel, LICENSE), os.path.join(out, "LICENSE"))
    shutil.copy(os.path.join(vad_wheel, VAD), os.path.join(out, files["vad"]))
    shutil.copy(os.path.join(vad_wheel, VAD_LICENSE), os.path.join(out, "LICENSE.silero-vad"))
    model_kinds.write_manifest("moonshine", out)


if __name__ == "__main__":
    main()
