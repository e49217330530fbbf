//! The canceller runs on the sound server's thread: once made, feeding and
//! cleaning must take nothing from the system's allocator, at any rate and
//! channel count a server gives, over a minute of audio.

/// Noise on the output, heard 30 ms late on every channel, a minute of it
/// through the canceller: how many of its allocations went to the system's
/// allocator, and how many the arena served.
fn allocations_while_running(
    aec: *mut vn_aec3::VnAec3,
    rate: usize,
    channels: usize,
) -> (usize, usize) {
    let frames = rate / 100;
    let delay = rate * 30 / 1000;
    let mut history = vec![0.0f32; delay + frames];
    let mut capture = vec![vec![0.0f32; frames]; channels];
    let mut seed = 7u32;
    let mut step = |history: &mut Vec<f32>, capture: &mut Vec<Vec<f32>>| {
        history.copy_within(frames.., 0);
        for v in &mut history[delay..] {
            seed = seed.wrapping_mul(1_103_515_245).wrapping_add(12_345);
            *v = ((seed >> 16) % 2001) as f32 / 4000.0 - 0.25;
        }
        for channel in capture.iter_mut() {
            for (i, v) in channel.iter_mut().enumerate() {
                *v = 0.3 * history[i];
            }
        }
        let pointers: [*mut f32; 8] = std::array::from_fn(|c| {
            capture
                .get_mut(c)
                .map_or(std::ptr::null_mut(), |p| p.as_mut_ptr())
        });
        unsafe {
            assert_eq!(
                vn_aec3::vn_aec3_feed(aec, history[delay..].as_ptr(), frames),
                0
            );
            assert_eq!(vn_aec3::vn_aec3_clean(aec, pointers.as_ptr(), frames), 0);
        }
    };
    // Past the first seconds, when the delay is found and the filters settle.
    for _ in 0..300 {
        step(&mut history, &mut capture);
    }
    let (fallbacks, served) = (vn_aec3::fallbacks(), vn_aec3::served());
    for _ in 0..6000 {
        step(&mut history, &mut capture);
    }
    (vn_aec3::fallbacks() - fallbacks, vn_aec3::served() - served)
}

#[test]
fn nothing_allocated_once_made() {
    for (rate, channels) in [
        (48_000, 1),
        (48_000, 2),
        (44_100, 2),
        (16_000, 1),
        (8_000, 1),
    ] {
        let aec = vn_aec3::vn_aec3_create(rate as u32, channels as u32);
        assert!(!aec.is_null(), "{rate} Hz, {channels} channels");
        let (system, arena) = allocations_while_running(aec, rate, channels);
        assert_eq!(system, 0, "{rate} Hz, {channels} channels");
        // The crate's own allocations are still there, taken from the arena.
        assert!(arena > 6000, "{rate} Hz, {channels} channels");
        unsafe { vn_aec3::vn_aec3_destroy(aec) };
    }
}

#[test]
fn refuses_what_it_cannot_clean() {
    for (rate, channels) in [(0, 1), (44_101, 1), (48_000, 0), (48_000, 33)] {
        assert!(vn_aec3::vn_aec3_create(rate, channels).is_null());
    }
    let aec = vn_aec3::vn_aec3_create(48_000, 1);
    let mut block = vec![0.0f32; 480];
    let planes = [block.as_mut_ptr()];
    unsafe {
        assert_eq!(vn_aec3::vn_aec3_feed(aec, block.as_ptr(), 441), -1);
        assert_eq!(vn_aec3::vn_aec3_clean(aec, planes.as_ptr(), 441), -1);
        assert_eq!(vn_aec3::vn_aec3_clean(aec, std::ptr::null(), 480), -1);
        assert_eq!(
            vn_aec3::vn_aec3_feed(std::ptr::null_mut(), block.as_ptr(), 480),
            -1
        );
        assert_eq!(vn_aec3::vn_aec3_clean(aec, planes.as_ptr(), 480), 0);
        vn_aec3::vn_aec3_destroy(aec);
    }
}
