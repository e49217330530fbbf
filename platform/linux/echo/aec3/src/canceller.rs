//! The high-pass filter and AEC3 as WebRTC's audio processing runs them on the
//! capture, without the graph the crate offers: its packets are allocated per
//! frame, and this runs on the sound server's thread.

use aec3::api::config::EchoCanceller3Config;
use aec3::api::control::EchoControl;
use aec3::audio_processing::aec3::echo_canceller3::EchoCanceller3;
use aec3::audio_processing::audio_buffer::AudioBuffer;
use aec3::audio_processing::high_pass_filter::HighPassFilter;
use aec3::audio_processing::stream_config::StreamConfig;

/// More channels than any microphone the listener takes; the slices handed to
/// the crate are gathered on the stack, up to this many.
pub const MAX_CHANNELS: usize = 32;

pub struct Canceller {
    frames: usize,
    channels: usize,
    render_config: StreamConfig,
    capture_config: StreamConfig,
    render: AudioBuffer,
    capture: AudioBuffer,
    echo: EchoCanceller3,
    high_pass: HighPassFilter,
    band: Vec<Vec<f32>>,
}

/// The rate AEC3 runs at for a stream's rate, the crate's own choice; the
/// audio buffers resample to it and back.
fn internal_rate(rate: usize) -> usize {
    match rate {
        0..=16_000 => 16_000,
        16_001..=32_000 => 32_000,
        _ => 48_000,
    }
}

impl Canceller {
    /// None for a rate without 10 ms blocks or a channel count out of range.
    pub fn new(rate: usize, channels: usize) -> Option<Self> {
        if !(8_000..=192_000).contains(&rate) || rate % 100 != 0 {
            return None;
        }
        if channels == 0 || channels > MAX_CHANNELS {
            return None;
        }
        let internal = internal_rate(rate);
        let mut config = EchoCanceller3Config::default();
        // The reference is the output's monitor, with nothing of the room in it.
        config.filter.high_pass_filter_echo_reference = false;
        let echo = if channels == 1 {
            EchoCanceller3::new(config, internal as i32, 1, 1)
        } else {
            EchoCanceller3::with_multichannel_config(config, None, internal as i32, 1, channels)
        };
        Some(Self {
            frames: rate / 100,
            channels,
            render_config: StreamConfig::new(rate, 1, false),
            capture_config: StreamConfig::new(rate, channels, false),
            render: AudioBuffer::from_sample_rates(rate, 1, internal, 1, rate),
            capture: AudioBuffer::from_sample_rates(rate, channels, internal, channels, rate),
            echo,
            // Runs on the lowest band, which is 16 kHz whatever the rate.
            high_pass: HighPassFilter::new(16_000, channels),
            band: vec![vec![0.0; AudioBuffer::SPLIT_BAND_SIZE]; channels],
        })
    }

    pub fn frames(&self) -> usize {
        self.frames
    }

    pub fn channels(&self) -> usize {
        self.channels
    }

    /// One 10 ms block of what was played, mono.
    pub fn feed(&mut self, played: &[f32]) {
        self.render.copy_from(&[played], &self.render_config);
        self.render.split_into_frequency_bands();
        self.echo.analyze_render(&mut self.render);
    }

    /// One 10 ms block of the capture, a slice per channel, cleaned in place.
    pub fn clean(&mut self, capture: &mut [&mut [f32]]) {
        {
            let mut inputs: [&[f32]; MAX_CHANNELS] = [&[]; MAX_CHANNELS];
            for (slot, channel) in inputs.iter_mut().zip(capture.iter()) {
                *slot = channel;
            }
            self.capture
                .copy_from(&inputs[..self.channels], &self.capture_config);
        }
        self.echo.analyze_capture(&mut self.capture);
        self.capture.split_into_frequency_bands();
        for (c, band) in self.band.iter_mut().enumerate() {
            band.copy_from_slice(self.capture.split_band(c, 0));
        }
        self.high_pass.process(&mut self.band);
        for (c, band) in self.band.iter().enumerate() {
            self.capture.split_band_mut(c, 0).copy_from_slice(band);
        }
        self.echo.process_capture(&mut self.capture, false);
        self.capture.merge_frequency_bands();
        self.capture.copy_to_stream(&self.capture_config, capture);
    }
}
