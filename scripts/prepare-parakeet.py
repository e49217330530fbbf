#!/usr/bin/env python3
"""Writes the listener's multilingual model from Parakeet TDT 0.6B v3's files.

    prepare-parakeet.py HF-FOLDER VAD-WHEEL-FOLDER OUT-FOLDER

HF-FOLDER holds the Hugging Face repository's model.safetensors, config.json
and tokenizer.json. The engine runs the model as a NeMo-style transducer, so
the FastConformer encoder, the LSTM prediction network and the joint network
are written here as three ONNX graphs straight from the weights, with no deep
learning framework. The weights are read from the memory-mapped safetensors
file one layer at a time and the matrix products of the encoder and the
joiner are quantised to int8 (one scale per tensor) as they are written, so
the float32 model is never in memory whole (the peak is about 2 GB, most of it
the encoder while it is saved). Their form is the one ONNX Runtime fuses into
its dynamically quantised matrix product. The prediction network stays
float32: it is small, and int8 saves nothing there. The tokens file is the
tokenizer's table with the blank last, LICENSE is the attribution that
CC-BY-4.0 asks for, and a manifest records each file's size and SHA-256 (the
files' names and the languages are those of platform/linux/speech/model_kinds.tsv).
Silero's voice activity model, from its own wheel, goes beside them as it is:
it tells the listener when the voice stops.
"""

import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper
from safetensors import safe_open

import model_kinds

REPO = "nvidia/parakeet-tdt-0.6b-v3"
REVISION = "541d1f99c6b0c3cd0b11a95167540bb8edefd82b"
URL = f"https://huggingface.co/{REPO}"
VAD = "silero_vad/data/silero_vad.onnx"
VAD_LICENSE = "silero_vad-6.3.dist-info/licenses/LICENSE"
OPSET = 17
IR_VERSION = 8  # what the engine's ONNX Runtime and older ones read
LN_EPS = 1e-5
BN_EPS = 1e-5


class Graph:
    """Nodes and initializers of one ONNX graph, with unique names."""

    def __init__(self, name):
        # Tensors go straight into the model: building a graph from lists and a
        # model from the graph would copy every weight twice.
        self.proto = onnx.ModelProto()
        self.proto.graph.name = name
        self.nodes = []
        self.count = 0

    def fresh(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def op(self, op_type, inputs, hint=None, outputs=1, **attrs):
        names = [self.fresh(hint or op_type) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, name=names[0], **attrs))
        return names[0] if outputs == 1 else names

    def const(self, array, hint="c"):
        name = self.fresh(hint)
        array = np.asarray(array)  # tobytes() is in C order whatever the layout
        tensor = self.proto.graph.initializer.add()
        tensor.name = name
        tensor.data_type = helper.np_dtype_to_tensor_dtype(array.dtype)
        tensor.dims.extend(array.shape)
        tensor.raw_data = array.tobytes()
        return name

    def ints(self, values, hint="shape"):
        return self.const(np.array(values, dtype=np.int64), hint)

    def scalar(self, value, hint="k"):
        return self.const(np.array(value, dtype=np.float32), hint)

    def linear(self, x, weight, bias=None, quantise=True, hint="mm"):
        """x @ weight.T (+ bias); weight is (out, in) as the checkpoint has it."""
        w = np.ascontiguousarray(np.asarray(weight, dtype=np.float32).T)
        if quantise:
            y = self.qmatmul(x, w, hint)
        else:
            y = self.op("MatMul", [x, self.const(w, hint + "_w")], hint)
        if bias is not None:
            y = self.op("Add", [y, self.const(np.asarray(bias, dtype=np.float32), hint + "_b")])
        return y

    def qmatmul(self, x, w, hint):
        # Weights: signed 7 bits, one scale per tensor; the input is quantised to
        # unsigned 8 bits per call. Without VNNI, ONNX Runtime sums pairs of
        # 8-bit products in 16 bits, which 255 * 127 * 2 overflows; 255 * 63 * 2
        # does not, and with VNNI the kernel is as fast either way.
        scale = max(float(np.abs(w).max()), 1e-30) / 63.0
        q = np.clip(np.rint(w / scale), -63, 63).astype(np.int8)
        wq = self.const(q, hint + "_quantized")
        ws = self.const(np.array(scale, dtype=np.float32), hint + "_scale")
        wz = self.const(np.array(0, dtype=np.int8), hint + "_zero_point")
        xq, xs, xz = self.op("DynamicQuantizeLinear", [x], hint + "_q", outputs=3)
        y = self.op("MatMulInteger", [xq, wq, xz, wz], hint + "_int")
        y = self.op("Cast", [y], hint + "_float", to=TensorProto.FLOAT)
        s = self.op("Mul", [xs, ws], hint + "_scales")
        return self.op("Mul", [y, s], hint)

    def layer_norm(self, x, weight, bias):
        return self.op("LayerNormalization",
                       [x, self.const(weight.astype(np.float32), "ln_w"),
                        self.const(bias.astype(np.float32), "ln_b")],
                       axis=-1, epsilon=LN_EPS)

    def silu(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def model(self, inputs, outputs, metadata=None):
        model = self.proto
        model.graph.node.extend(self.nodes)
        model.graph.input.extend(inputs)
        model.graph.output.extend(outputs)
        model.ir_version = IR_VERSION
        model.producer_name = "vn-speech"
        model.opset_import.extend([helper.make_opsetid("", OPSET)])
        for key, value in (metadata or {}).items():
            entry = model.metadata_props.add()
            entry.key, entry.value = key, str(value)
        return model


class Weights:
    """The checkpoint's tensors under one prefix, mapped only while in use: a
    mapping's pages count as the process's memory until it is closed."""

    def __init__(self, path, prefix):
        self.path, self.prefix = path, prefix

    def __enter__(self):
        self.file = safe_open(self.path, framework="np")
        self.file.__enter__()
        return self

    def __exit__(self, *exc):
        self.file.__exit__(*exc)
        del self.file

    def __getitem__(self, name):
        return self.file.get_tensor(self.prefix + name)


def encoder(path, cfg):
    enc = cfg["encoder_config"]
    d, heads = enc["hidden_size"], enc["num_attention_heads"]
    dk = d // heads
    g = Graph("encoder")
    x = g.op("Transpose", ["audio_signal"], perm=[0, 2, 1])  # (N, T, F)
    x = g.op("Unsqueeze", [x, g.ints([1])])  # (N, 1, T, F)
    length = "length"
    one = g.ints(1, "one")
    with Weights(path, "encoder.subsampling.") as w:
        # A full convolution, then depthwise and pointwise pairs, each stride 2
        # in time and frequency; ReLU after each full or pointwise one.
        kernel, stride = enc["subsampling_conv_kernel_size"], enc["subsampling_conv_stride"]
        pad = (kernel - 1) // 2
        layers = int(np.log2(enc["subsampling_factor"]))
        channels = enc["subsampling_conv_channels"]

        def conv(x, i, **attrs):
            return g.op("Conv", [x, g.const(w[f"layers.{i}.weight"], "sub_w"),
                                 g.const(w[f"layers.{i}.bias"], "sub_b")], **attrs)

        strided = dict(strides=[stride, stride], pads=[pad] * 4, kernel_shape=[kernel, kernel])
        x = g.op("Relu", [conv(x, 0, **strided)])
        index = 2
        for _ in range(layers - 1):
            x = conv(x, index, group=channels, **strided)
            x = g.op("Relu", [conv(x, index + 1, kernel_shape=[1, 1])])
            index += 3
        grow, step = g.ints(2 * pad - kernel, "grow"), g.ints(stride, "stride")
        for _ in range(layers):
            length = g.op("Add", [g.op("Div", [g.op("Add", [length, grow]), step]), one])
        x = g.op("Transpose", [x], perm=[0, 2, 1, 3])  # (N, T', C, F')
        x = g.op("Reshape", [x, g.ints([0, 0, -1])])
        x = g.linear(x, w["linear.weight"], w["linear.bias"], hint="subsampling")
    if enc.get("scale_input"):
        x = g.op("Mul", [x, g.scalar(np.sqrt(d))])

    # Frames past an utterance's length (in a padded batch) are kept out of the
    # attention and the convolutions.
    frames = g.op("Gather", [g.op("Shape", [x]), one], axis=0)  # T'
    steps = g.op("Range", [g.ints(0, "zero"), frames, one])
    valid = g.op("Less", [g.op("Unsqueeze", [steps, g.ints([0])]),
                          g.op("Unsqueeze", [length, g.ints([1])])])  # (N, T')
    key_mask = g.op("Where", [g.op("Unsqueeze", [valid, g.ints([1, 2])]),
                              g.scalar(0.0), g.scalar(-10000.0)])  # (N, 1, 1, T')
    conv_mask = g.op("Cast", [g.op("Unsqueeze", [valid, g.ints([2])])], to=TensorProto.FLOAT)

    # Relative positions T'-1 .. -(T'-1), as interleaved sines and cosines.
    last = g.op("Sub", [frames, one])
    positions = g.op("Cast", [g.op("Range", [last, g.op("Neg", [frames]), g.ints(-1, "minus")])],
                     to=TensorProto.FLOAT)
    inv_freq = 1.0 / (10000.0 ** (np.arange(0, d, 2, dtype=np.float32) / d))
    angles = g.op("Mul", [g.op("Unsqueeze", [positions, g.ints([1])]),
                          g.const(inv_freq[None, :].astype(np.float32), "inv_freq")])
    pos = g.op("Concat", [g.op("Unsqueeze", [g.op("Sin", [angles]), g.ints([2])]),
                          g.op("Unsqueeze", [g.op("Cos", [angles]), g.ints([2])])], axis=2)
    pos = g.op("Reshape", [pos, g.ints([-1, d])])  # (2T'-1, d)

    # The relative shift's shapes: (N, H, 2T', T') and back to (N, H, T', 2T'-1).
    frames1 = g.op("Unsqueeze", [frames, g.ints([0])])
    tall = g.op("Concat", [g.ints([0, 0, -1]), frames1], axis=0)
    wide = g.op("Concat", [g.ints([0, 0]), frames1, g.ints([-1])], axis=0)
    heads_shape = g.ints([0, 0, heads, dk])
    scaling = 1.0 / np.sqrt(dk)

    for i in range(enc["num_hidden_layers"]):
        with Weights(path, f"encoder.layers.{i}.") as w:
            def feed_forward(x, n):
                norm = f"norm_feed_forward{n}."
                h = g.layer_norm(x, w[norm + "weight"], w[norm + "bias"])
                h = g.silu(g.linear(h, w[f"feed_forward{n}.linear1.weight"], hint=f"l{i}_ff{n}a"))
                # The half step is folded into the weights: same grid, half the scale.
                h = g.linear(h, 0.5 * w[f"feed_forward{n}.linear2.weight"], hint=f"l{i}_ff{n}b")
                return g.op("Add", [x, h])

            x = feed_forward(x, 1)

            h = g.layer_norm(x, w["norm_self_att.weight"], w["norm_self_att.bias"])
            # 1/sqrt(dk) goes into the query and its two biases.
            q = g.linear(h, scaling * w["self_attn.q_proj.weight"], hint=f"l{i}_q")
            q = g.op("Transpose", [g.op("Reshape", [q, heads_shape])], perm=[0, 2, 1, 3])
            k = g.linear(h, w["self_attn.k_proj.weight"], hint=f"l{i}_k")
            k = g.op("Transpose", [g.op("Reshape", [k, heads_shape])], perm=[0, 2, 3, 1])
            v = g.linear(h, w["self_attn.v_proj.weight"], hint=f"l{i}_v")
            v = g.op("Transpose", [g.op("Reshape", [v, heads_shape])], perm=[0, 2, 1, 3])
            p = g.linear(pos, w["self_attn.relative_k_proj.weight"], hint=f"l{i}_pos")
            p = g.op("Transpose", [g.op("Reshape", [p, g.ints([-1, heads, dk])])], perm=[1, 2, 0])
            bias_u = (scaling * w["self_attn.bias_u"]).reshape(1, heads, 1, dk).astype(np.float32)
            bias_v = (scaling * w["self_attn.bias_v"]).reshape(1, heads, 1, dk).astype(np.float32)
            ac = g.op("MatMul", [g.op("Add", [q, g.const(bias_u, "bias_u")]), k])
            bd = g.op("MatMul", [g.op("Add", [q, g.const(bias_v, "bias_v")]), p])
            # Query i, key j reads relative position i - j: pad one column on the
            # left, fold, drop the first row, unfold, keep the first T' columns.
            bd = g.op("Pad", [bd, g.ints([0, 0, 0, 1, 0, 0, 0, 0])])
            bd = g.op("Reshape", [bd, tall])
            bd = g.op("Slice", [bd, g.ints([1]), g.ints([2**62]), g.ints([2])])
            bd = g.op("Reshape", [bd, wide])
            bd = g.op("Slice", [bd, g.ints([0]), frames1, g.ints([3])])
            scores = g.op("Add", [g.op("Add", [ac, bd]), key_mask])
            att = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
            att = g.op("Reshape", [g.op("Transpose", [att], perm=[0, 2, 1, 3]), g.ints([0, 0, d])])
            x = g.op("Add", [x, g.linear(att, w["self_attn.o_proj.weight"], hint=f"l{i}_o")])

            h = g.layer_norm(x, w["norm_conv.weight"], w["norm_conv.bias"])
            h = g.linear(h, w["conv.pointwise_conv1.weight"][:, :, 0], hint=f"l{i}_pw1")
            a = g.op("Slice", [h, g.ints([0]), g.ints([d]), g.ints([2])])
            b = g.op("Slice", [h, g.ints([d]), g.ints([2 * d]), g.ints([2])])
            h = g.op("Mul", [g.op("Mul", [a, g.op("Sigmoid", [b])]), conv_mask])
            # Batch norm (inference) folded into the depthwise convolution.
            gain = w["conv.norm.weight"] / np.sqrt(w["conv.norm.running_var"] + BN_EPS)
            dw = (w["conv.depthwise_conv.weight"] * gain[:, None, None]).astype(np.float32)
            shift = (w["conv.norm.bias"] - w["conv.norm.running_mean"] * gain).astype(np.float32)
            ksize = dw.shape[-1]
            h = g.op("Transpose", [h], perm=[0, 2, 1])
            h = g.op("Conv", [h, g.const(dw, "dw_w"), g.const(shift, "dw_b")], group=d,
                     kernel_shape=[ksize], pads=[(ksize - 1) // 2] * 2)
            h = g.op("Transpose", [g.silu(h)], perm=[0, 2, 1])
            h = g.linear(h, w["conv.pointwise_conv2.weight"][:, :, 0], hint=f"l{i}_pw2")
            x = g.op("Add", [x, h])

            x = feed_forward(x, 2)
            x = g.layer_norm(x, w["norm_out.weight"], w["norm_out.bias"])

    g.nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    g.nodes.append(helper.make_node("Identity", [length], ["encoded_lengths"]))
    features = ["N", enc["num_mel_bins"], "T"]
    inputs = [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, features),
              helper.make_tensor_value_info("length", TensorProto.INT64, ["N"])]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", d, "T_out"]),
               helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["N"])]
    metadata = {
        # The blank is not counted, as NeMo counts.
        "vocab_size": cfg["vocab_size"] - 1,
        "normalize_type": "per_feature",
        "pred_rnn_layers": cfg["num_decoder_layers"],
        "pred_hidden": cfg["decoder_hidden_size"],
        "subsampling_factor": enc["subsampling_factor"],
        "feat_dim": enc["num_mel_bins"],
        "model_type": "EncDecRNNTBPEModel",
        "version": "2",
        "model_author": "NVIDIA",
        # "tdt" in the address is what turns on the engine's duration outputs.
        "url": URL,
        "revision": REVISION,
        "comment": "Converted to ONNX with int8 weights by vn-speech",
    }
    return g.model(inputs, outputs, metadata)


def lstm_weights(w, layer, hidden):
    # The checkpoint's gates are i, f, g, o; ONNX's are i, o, f, c.
    order = [0, 3, 1, 2]

    def gates(a):
        blocks = [a[j * hidden:(j + 1) * hidden] for j in order]
        return np.concatenate(blocks)[None].astype(np.float32)

    bias = [gates(w[f"lstm.bias_{kind}_l{layer}"]) for kind in ("ih", "hh")]
    bias = np.concatenate(bias, axis=1)
    return gates(w[f"lstm.weight_ih_l{layer}"]), gates(w[f"lstm.weight_hh_l{layer}"]), bias


def decoder(path, cfg):
    hidden, layers = cfg["decoder_hidden_size"], cfg["num_decoder_layers"]
    g = Graph("decoder")
    with Weights(path, "decoder.") as w:
        table = g.const(w["embedding.weight"].astype(np.float32), "embedding")
        x = g.op("Gather", [table, "targets"], axis=0)
        x = g.op("Transpose", [x], perm=[1, 0, 2])  # (U, N, H)
        hs, cs = [], []
        for layer in range(layers):
            W, R, B = lstm_weights(w, layer, hidden)
            sl = [g.ints([layer]), g.ints([layer + 1]), g.ints([0])]
            h0 = g.op("Slice", ["states_h", *sl])
            c0 = g.op("Slice", ["states_c", *sl])
            weights = [g.const(W, "lstm_w"), g.const(R, "lstm_r"), g.const(B, "lstm_b")]
            y, h, c = g.op("LSTM", [x, *weights, "", h0, c0], outputs=3, hidden_size=hidden)
            x = g.op("Squeeze", [y, g.ints([1])])
            hs.append(h)
            cs.append(c)
        x = g.linear(x, w["decoder_projector.weight"], w["decoder_projector.bias"],
                     quantise=False, hint="proj")
    g.nodes += [
        helper.make_node("Transpose", [x], ["outputs"], perm=[1, 2, 0]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Concat", hs, ["states_h_next"], axis=0),
        helper.make_node("Concat", cs, ["states_c_next"], axis=0),
    ]
    state = [layers, "N", hidden]
    inputs = [helper.make_tensor_value_info("targets", TensorProto.INT32, ["N", "U"]),
              helper.make_tensor_value_info("target_length", TensorProto.INT32, ["N"]),
              helper.make_tensor_value_info("states_h", TensorProto.FLOAT, state),
              helper.make_tensor_value_info("states_c", TensorProto.FLOAT, state)]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", hidden, "U"]),
               helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["N"]),
               helper.make_tensor_value_info("states_h_next", TensorProto.FLOAT, state),
               helper.make_tensor_value_info("states_c_next", TensorProto.FLOAT, state)]
    return g.model(inputs, outputs)


def joiner(path, cfg):
    d, hidden = cfg["encoder_config"]["hidden_size"], cfg["decoder_hidden_size"]
    outputs = cfg["vocab_size"] + len(cfg["durations"])
    g = Graph("joiner")
    with Weights(path, "") as w:
        e = g.op("Transpose", ["encoder_outputs"], perm=[0, 2, 1])
        e = g.linear(e, w["encoder_projector.weight"], w["encoder_projector.bias"], hint="enc")
        e = g.op("Unsqueeze", [e, g.ints([2])])  # (N, T, 1, H)
        p = g.op("Unsqueeze", [g.op("Transpose", ["decoder_outputs"], perm=[0, 2, 1]), g.ints([1])])
        j = g.op("Relu", [g.op("Add", [e, p])])
        j = g.linear(j, w["joint.head.weight"], w["joint.head.bias"], hint="head")
    g.nodes.append(helper.make_node("Identity", [j], ["logits"]))
    inputs = [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", d, "T"]),
              helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT,
                                            ["N", hidden, "U"])]
    # The engine reads the last dimension to tell the durations from the tokens.
    out = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", "T", "U", outputs])]
    return g.model(inputs, out)


def write_tokens(tokenizer, cfg, dst):
    vocab = json.load(open(tokenizer, encoding="utf-8"))["model"]["vocab"]
    pieces = sorted(vocab.items(), key=lambda kv: kv[1])
    blank = cfg["blank_token_id"]
    if [i for _, i in pieces] != list(range(blank)):
        sys.exit(f"{tokenizer}: the pieces are not numbered 0 to {blank - 1}")
    if any(not p or any(c.isspace() for c in p) for p, _ in pieces):
        sys.exit(f"{tokenizer}: a piece is empty or has a space")
    with open(dst, "w", encoding="utf-8") as out:
        out.writelines(f"{p} {i}\n" for p, i in pieces)
        out.write(f"<blk> {blank}\n")


NOTICE = f"""Parakeet TDT 0.6B v3 (speech recognition model), by NVIDIA.

Source: {URL}
        (revision {REVISION}:
        model.safetensors, config.json, tokenizer.json)
Licence: Creative Commons Attribution 4.0 International (CC-BY-4.0),
        https://creativecommons.org/licenses/by/4.0/

Changes made by vn-speech: the model was converted to three ONNX graphs
(encoder.onnx, decoder.onnx, joiner.onnx), with batch normalisation, the
attention's scaling and the feed-forward half steps folded into the weights;
the weights of the encoder's and the joiner's matrix products were quantised
to 8-bit integers from -63 to 63 (one scale per tensor); tokens.txt is the tokenizer's table
of pieces with the blank added last. The conversion changes the model's
outputs slightly.

No warranties are given. The licence may not give all of the permissions
needed for an intended use: other rights such as publicity, privacy or moral
rights may limit how the material can be used.
"""


def main():
    src, vad_wheel, out = sys.argv[1], sys.argv[2], sys.argv[3]
    files = dict(model_kinds.kind("nemo_transducer").files)
    weights = os.path.join(src, "model.safetensors")
    cfg = json.load(open(os.path.join(src, "config.json")))
    if cfg.get("model_type") != "parakeet_tdt":
        sys.exit(f"{src}: not a Parakeet TDT model")
    os.makedirs(out, exist_ok=True)
    # One graph at a time: each is written and dropped before the next is made.
    for role, build in (("joiner", joiner), ("decoder", decoder), ("encoder", encoder)):
        model = build(weights, cfg)
        onnx.save_model(model, os.path.join(out, files[role]))
        del model
    write_tokens(os.path.join(src, "tokenizer.json"), cfg, os.path.join(out, files["tokens"]))
    with open(os.path.join(out, "LICENSE"), "w") as notice:
        notice.write(NOTICE)
    shutil.copy(os.path.join(vad_wheel, VAD), os.path.join(out, files["vad"]))
    shutil.copy(os.path.join(vad_wheel, VAD_LICENSE), os.path.join(out, "LICENSE.silero-vad"))
    model_kinds.write_manifest("nemo_transducer", out)


if __name__ == "__main__":
    main()
