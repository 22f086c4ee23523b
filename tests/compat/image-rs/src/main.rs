// image-rs decoding TGA files to RGBA: read-image-rs OUT_DIR FILE... For each file, OUT_DIR/NAME.rgba
// ("W H\n" and the pixels) or OUT_DIR/NAME.err with the reason.
use std::io::Write;
use std::path::Path;

fn read_one(file: &str) -> Result<image::RgbaImage, String> {
    let mut reader = image::io::Reader::open(file).map_err(|e| e.to_string())?;
    reader.set_format(image::ImageFormat::Tga);
    Ok(reader.decode().map_err(|e| e.to_string())?.to_rgba8())
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() < 2 {
        eprintln!("usage: read-image-rs OUT_DIR FILE...");
        std::process::exit(2);
    }
    for file in &args[2..] {
        let name = Path::new(file).file_name().unwrap().to_string_lossy().into_owned();
        let dir = Path::new(&args[1]);
        match std::panic::catch_unwind(|| read_one(file)) {
            Ok(Ok(picture)) => {
                let mut out = std::fs::File::create(dir.join(name + ".rgba")).expect("cannot write");
                write!(out, "{} {}\n", picture.width(), picture.height()).unwrap();
                out.write_all(picture.as_raw()).unwrap();
            }
            Ok(Err(e)) => std::fs::write(dir.join(name + ".err"), e + "\n").expect("cannot write"),
            Err(_) => std::fs::write(dir.join(name + ".err"), "panicked\n").expect("cannot write"),
        }
    }
}
