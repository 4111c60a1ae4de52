"""The Parakeet TDT v3 model configuration, with the widths and counts as parameters.

The keys follow NeMo's FastConformer TDT template (examples/asr/conf/fastconformer/
hybrid_transducer_ctc/fastconformer_hybrid_tdt_ctc_bpe.yaml) with the values the released
v3 checkpoint uses; the CTC branch, datasets and optimiser are left out since we only ever
build the model, save it and run it in eval mode.
"""

from dataclasses import dataclass, field

from omegaconf import OmegaConf


@dataclass
class Sizes:
    d_model: int = 1024
    n_layers: int = 24
    n_heads: int = 8
    ff_expansion_factor: int = 4
    subsampling_conv_channels: int = 256
    conv_kernel_size: int = 9
    pred_hidden: int = 640
    pred_rnn_layers: int = 2
    joint_hidden: int = 640
    xscaling: bool = False
    use_bias: bool = False
    durations: list = field(default_factory=lambda: [0, 1, 2, 3, 4])


TINY = Sizes(
    d_model=64,
    n_layers=2,
    n_heads=4,
    ff_expansion_factor=4,
    subsampling_conv_channels=16,
    conv_kernel_size=9,
    pred_hidden=32,
    pred_rnn_layers=2,
    joint_hidden=32,
)

FULL = Sizes()


def build_config(sizes: Sizes, tokenizer_dir: str):
    durations = list(sizes.durations)
    cfg = {
        "sample_rate": 16000,
        "model_defaults": {
            "enc_hidden": sizes.d_model,
            "pred_hidden": sizes.pred_hidden,
            "joint_hidden": sizes.joint_hidden,
            "tdt_durations": durations,
            "num_tdt_durations": len(durations),
        },
        "tokenizer": {"dir": tokenizer_dir, "type": "bpe"},
        "preprocessor": {
            "_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
            "sample_rate": 16000,
            "normalize": "per_feature",
            "window_size": 0.025,
            "window_stride": 0.01,
            "window": "hann",
            "features": 128,
            "n_fft": 512,
            "log": True,
            "frame_splicing": 1,
            "dither": 1.0e-05,
            "pad_to": 0,
            "pad_value": 0.0,
        },
        "encoder": {
            "_target_": "nemo.collections.asr.modules.ConformerEncoder",
            "feat_in": 128,
            "feat_out": -1,
            "n_layers": sizes.n_layers,
            "d_model": sizes.d_model,
            "use_bias": sizes.use_bias,
            "subsampling": "dw_striding",
            "subsampling_factor": 8,
            "subsampling_conv_channels": sizes.subsampling_conv_channels,
            "causal_downsampling": False,
            "ff_expansion_factor": sizes.ff_expansion_factor,
            "self_attention_model": "rel_pos",
            "n_heads": sizes.n_heads,
            "att_context_size": [-1, -1],
            "att_context_style": "regular",
            "xscaling": sizes.xscaling,
            "untie_biases": True,
            "pos_emb_max_len": 5000,
            "conv_kernel_size": sizes.conv_kernel_size,
            "conv_norm_type": "batch_norm",
            "conv_context_size": None,
            "dropout": 0.1,
            "dropout_pre_encoder": 0.1,
            "dropout_emb": 0.0,
            "dropout_att": 0.1,
            "stochastic_depth_drop_prob": 0.0,
            "stochastic_depth_mode": "linear",
            "stochastic_depth_start_layer": 1,
        },
        "decoder": {
            "_target_": "nemo.collections.asr.modules.RNNTDecoder",
            "normalization_mode": None,
            "random_state_sampling": False,
            "blank_as_pad": True,
            "prednet": {
                "pred_hidden": sizes.pred_hidden,
                "pred_rnn_layers": sizes.pred_rnn_layers,
                "t_max": None,
                "dropout": 0.2,
            },
        },
        "joint": {
            "_target_": "nemo.collections.asr.modules.RNNTJoint",
            "log_softmax": None,
            "preserve_memory": False,
            "fuse_loss_wer": True,
            "fused_batch_size": 4,
            "jointnet": {
                "joint_hidden": sizes.joint_hidden,
                "activation": "relu",
                "dropout": 0.2,
            },
            "num_extra_outputs": len(durations),
        },
        "decoding": {
            "strategy": "greedy_batch",
            "model_type": "tdt",
            "durations": durations,
            "greedy": {"max_symbols": 10},
        },
        "loss": {
            "loss_name": "tdt",
            "tdt_kwargs": {
                "fastemit_lambda": 0.0,
                "clamp": -1.0,
                "durations": durations,
                "sigma": 0.02,
                "omega": 0.1,
            },
        },
    }
    return OmegaConf.create(cfg)
