// image-rs decoding a TGA file to RGBA: "W H\n" and the pixels into the output, or the reason
// on stderr and exit status 1.
use std::io::Write;

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() != 3 {
        eprintln!("image-rs: usage: read-image-rs IN.tga OUT.rgba");
        std::process::exit(1);
    }
    let picture = match image::io::Reader::open(&args[1])
        .and_then(|r| Ok(r.with_guessed_format()?))
        .map_err(|e| e.to_string())
        .and_then(|mut r| {
            r.set_format(image::ImageFormat::Tga);
            r.decode().map_err(|e| e.to_string())
        }) {
        Ok(p) => p.to_rgba8(),
        Err(e) => {
            eprintln!("image-rs: {}", e);
            std::process::exit(1);
        }
    };
    let mut out = std::fs::File::create(&args[2]).expect("cannot write the output");
    write!(out, "{} {}\n", picture.width(), picture.height()).unwrap();
    out.write_all(picture.as_raw()).unwrap();
}
