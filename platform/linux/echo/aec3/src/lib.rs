//! WebRTC's AEC3, as the `aec3` crate ports it, behind the C calls of
//! `vn_aec3.h`. No call unwinds into C: a panic leaves the canceller passing
//! audio through unchanged, and nothing is ever written to standard error.

mod canceller;
mod pool;

pub use canceller::{Canceller, MAX_CHANNELS};
pub use pool::{fallbacks, served};

use std::panic::{AssertUnwindSafe, catch_unwind};
use std::sync::Once;

/// What C holds: the canceller, or none once one of its calls panicked.
pub struct VnAec3 {
    canceller: Option<Canceller>,
}

/// Rust's default panic hook writes to standard error, which the listener
/// keeps for nothing.
fn silence_panics() {
    static ONCE: Once = Once::new();
    ONCE.call_once(|| std::panic::set_hook(Box::new(|_| {})));
}

/// A canceller for `rate` Hz and `channels` captured channels, the reference
/// mono; null when it cannot be made. Allocates.
#[unsafe(no_mangle)]
pub extern "C" fn vn_aec3_create(rate: u32, channels: u32) -> *mut VnAec3 {
    silence_panics();
    let made = catch_unwind(|| Canceller::new(rate as usize, channels as usize));
    match made {
        Ok(Some(canceller)) => Box::into_raw(Box::new(VnAec3 {
            canceller: Some(canceller),
        })),
        _ => std::ptr::null_mut(),
    }
}

/// One 10 ms block of what was played, `frames` samples; 0 when taken.
///
/// # Safety
/// `aec` comes from `vn_aec3_create`; `played` holds `frames` samples.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn vn_aec3_feed(aec: *mut VnAec3, played: *const f32, frames: usize) -> i32 {
    let Some(aec) = (unsafe { aec.as_mut() }) else {
        return -1;
    };
    let Some(canceller) = aec.canceller.as_mut() else {
        return -1;
    };
    if played.is_null() || frames != canceller.frames() {
        return -1;
    }
    let played = unsafe { std::slice::from_raw_parts(played, frames) };
    run(&mut aec.canceller, |c| c.feed(played))
}

/// One 10 ms block of the capture, `frames` samples in each of the canceller's
/// channels, cleaned in place; 0 when cleaned, else left as it was.
///
/// # Safety
/// `aec` comes from `vn_aec3_create`; `capture` holds one pointer per channel,
/// each to `frames` samples.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn vn_aec3_clean(
    aec: *mut VnAec3,
    capture: *const *mut f32,
    frames: usize,
) -> i32 {
    let Some(aec) = (unsafe { aec.as_mut() }) else {
        return -1;
    };
    let Some(canceller) = aec.canceller.as_mut() else {
        return -1;
    };
    let channels = canceller.channels();
    if capture.is_null() || frames != canceller.frames() {
        return -1;
    }
    let pointers = unsafe { std::slice::from_raw_parts(capture, channels) };
    if pointers.iter().any(|p| p.is_null()) {
        return -1;
    }
    let mut planes: [&mut [f32]; MAX_CHANNELS] = Default::default();
    for (plane, &p) in planes.iter_mut().zip(pointers) {
        *plane = unsafe { std::slice::from_raw_parts_mut(p, frames) };
    }
    run(&mut aec.canceller, |c| c.clean(&mut planes[..channels]))
}

/// Frees the canceller; null is ignored.
///
/// # Safety
/// `aec` comes from `vn_aec3_create` and is not used again.
#[unsafe(no_mangle)]
pub unsafe extern "C" fn vn_aec3_destroy(aec: *mut VnAec3) {
    if !aec.is_null() {
        let _ = catch_unwind(AssertUnwindSafe(|| drop(unsafe { Box::from_raw(aec) })));
    }
}

/// A panic may leave the canceller half way through a block: it is dropped
/// (leaked, should dropping panic too) and the audio goes by from then on.
fn run(slot: &mut Option<Canceller>, call: impl FnOnce(&mut Canceller)) -> i32 {
    let Some(canceller) = slot.as_mut() else {
        return -1;
    };
    if catch_unwind(AssertUnwindSafe(|| pool::real_time(|| call(canceller)))).is_ok() {
        return 0;
    }
    if let Some(broken) = slot.take() {
        std::mem::forget(broken);
    }
    -1
}
