#!/usr/bin/python3
"""3D tabletop scenes rendered by Blender (Cycles, on the CPU) with known truth, for measuring
detection, colour, shape, size and material words, and referring expressions of every kind.

    /usr/bin/python3 quality/scenes3d.py OUT_DIR [--test 40] [--train 12] [--jobs 2] [--threads 4]

writes OUT_DIR/test/scene_NNN.png and OUT_DIR/train/scene_NNN.png, 640x480, each with a truth file
of the same name ending in .json and one mask per object (scene_NNN.o1.png, ...); the truth's form
is told in quality/scenes3d_truth.py. It starts --jobs Blender processes at once, each with
--threads / --jobs render threads, and each runs this same file inside Blender:

    blender -b --factory-startup -t N -P quality/scenes3d.py -- --render FOLDER NAME:SEED ...

A scene follows from its seed alone (`plan`, plain Python, no Blender): 3 to 10 cubes, spheres,
cylinders, cups, bowls, boxes and bottles in twelve colour names (hue, saturation and lightness
varied within each), rubber or metal, small or large, some touching and some partly hidden behind
others, on a grey, dark or tinted floor, lit by a sun, an area light, tinted lights or a dim lamp,
seen from a camera at varied height and angle. Every scene is rendered from Blender's factory
settings, so its picture does not depend on the scenes rendered before it.
"""

import argparse
import colorsys
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import time

WIDTH, HEIGHT = 640, 480
TEST_SEED, TRAIN_SEED = 3000, 7000  # test and training scenes never share a seed
SAMPLES = 64  # Debian builds Blender without a denoiser: adaptive sampling spends these where noise is
# The kinds of object; each is also the shape of its truth (sphere, cube and cylinder are shape words).
KINDS = ("cube", "sphere", "cylinder", "cup", "bowl", "box", "bottle")
# Colour name -> ranges of hue (degrees), saturation and value (HSV of sRGB) it is drawn from.
COLOURS = {
    "red": ((-6, 6), (0.75, 0.92), (0.55, 0.85)),
    "orange": ((22, 32), (0.80, 0.95), (0.80, 0.95)),
    "yellow": ((48, 56), (0.75, 0.90), (0.80, 0.95)),
    "green": ((100, 140), (0.60, 0.85), (0.40, 0.70)),
    "cyan": ((178, 190), (0.60, 0.85), (0.65, 0.85)),
    "blue": ((215, 235), (0.70, 0.90), (0.50, 0.80)),
    "purple": ((268, 285), (0.50, 0.75), (0.40, 0.62)),
    "pink": ((328, 345), (0.30, 0.50), (0.85, 0.95)),
    "brown": ((18, 30), (0.60, 0.80), (0.28, 0.42)),
    "black": ((0, 360), (0.00, 0.15), (0.03, 0.07)),
    "white": ((0, 360), (0.00, 0.05), (0.86, 0.95)),
    "grey": ((0, 360), (0.00, 0.05), (0.35, 0.55)),
}
SIZES = {"small": (0.6, 0.75), "large": (1.15, 1.4)}  # the object's largest extent, in metres of the scene
LIGHTS = ("sun", "area", "tinted", "dim")
# Floors: (name, sRGB colour); grey and dark ones, so that grey and black objects stand on similar floors.
FLOORS = (("light grey", (0.62, 0.62, 0.60)), ("grey", (0.42, 0.42, 0.42)), ("dark", (0.16, 0.16, 0.17)),
          ("beige", (0.66, 0.58, 0.46)), ("blue grey", (0.36, 0.40, 0.46)))
AREA = 3.0  # objects stand within this distance of the table's centre


# ---------------------------------------------------------------- the plan, from the seed alone

def object_colour(name, rng):
    hue, saturation, value = COLOURS[name]
    r, g, b = colorsys.hsv_to_rgb((rng.uniform(*hue) % 360) / 360, rng.uniform(*saturation), rng.uniform(*value))
    return [round(r, 4), round(g, 4), round(b, 4)]


def footprint(kind, extent):
    """Radius of the circle the object stands in on the floor."""
    if kind in ("cube", "box"):
        return extent * 0.5 * math.sqrt(2) * (1.0 if kind == "cube" else 0.9)
    if kind == "bottle":
        return extent * 0.2
    if kind == "cylinder":
        return extent * 0.4
    return extent * 0.5


def place(rng, radius, placed, camera):
    """(x, y) for an object of footprint `radius` clear of the `placed` ones ((x, y, radius)): often
    touching one of them, or behind one as the camera sees it; None when the table is full."""
    if placed and rng.random() < 0.45:
        ax, ay, ar = placed[rng.randrange(len(placed))]
        if rng.random() < 0.5:  # behind it, a little to one side, so it is partly hidden
            dx, dy = ax - camera[0], ay - camera[1]
            angle = math.atan2(dy, dx) + rng.uniform(-0.35, 0.35)
            gap = rng.uniform(0.05, 0.3)
        else:  # touching it on any side
            angle = rng.uniform(0, 2 * math.pi)
            gap = 0.0
        x, y = ax + (ar + radius + gap) * math.cos(angle), ay + (ar + radius + gap) * math.sin(angle)
        if math.hypot(x, y) < AREA and clear(x, y, radius, placed, 0.0):
            return x, y
    for _ in range(200):
        x, y = rng.uniform(-AREA, AREA), rng.uniform(-AREA, AREA)
        if math.hypot(x, y) < AREA and clear(x, y, radius, placed, 0.15):
            return x, y
    return None


def clear(x, y, radius, placed, gap):
    return all(math.hypot(x - px, y - py) >= radius + pr + gap - 1e-6 for px, py, pr in placed)


def plan(seed):
    """Everything about the scene of `seed`: camera, lights, floor and objects, as plain data."""
    rng = random.Random(seed)
    azimuth = rng.uniform(0, 2 * math.pi)
    elevation = math.radians(rng.uniform(28, 58))
    distance = rng.uniform(8.5, 11.0)
    camera = [distance * math.cos(elevation) * math.cos(azimuth), distance * math.cos(elevation) * math.sin(azimuth),
              distance * math.sin(elevation)]
    floor_name, floor_rgb = FLOORS[rng.randrange(len(FLOORS))]
    shade = rng.uniform(0.85, 1.15)
    scene = {"seed": seed, "width": WIDTH, "height": HEIGHT,
             "camera": {"location": [round(c, 4) for c in camera], "lens": round(rng.uniform(32, 40), 2),
                        "target": [round(rng.uniform(-0.4, 0.4), 4), round(rng.uniform(-0.4, 0.4), 4), 0.3]},
             "light": LIGHTS[rng.randrange(len(LIGHTS))], "light_angle": round(rng.uniform(0, 2 * math.pi), 4),
             "light_height": round(rng.uniform(35, 70), 2),
             "floor": {"name": floor_name, "colour": [round(min(1.0, c * shade), 4) for c in floor_rgb],
                       "roughness": round(rng.uniform(0.45, 0.9), 3)},
             "objects": []}
    placed = []
    for k in range(rng.randint(3, 10)):
        kind = KINDS[rng.randrange(len(KINDS))]
        size = "small" if rng.random() < 0.5 else "large"
        extent = rng.uniform(*SIZES[size])
        radius = footprint(kind, extent)
        spot = place(rng, radius, placed, camera)
        if spot is None:
            break
        placed.append((spot[0], spot[1], radius))
        colour = list(COLOURS)[rng.randrange(len(COLOURS))]
        metal = rng.random() < 0.4
        height = object_height(kind, extent)
        centre = (spot[0], spot[1], height / 2)
        scene["objects"].append({
            "id": "o%d" % (k + 1), "index": k + 1, "kind": kind, "shape": kind, "colour": colour,
            "rgb": object_colour(colour, rng), "size": size, "extent": round(extent, 4),
            "material": "metal" if metal else "rubber",
            "roughness": round(rng.uniform(0.12, 0.3) if metal else rng.uniform(0.45, 0.8), 3),
            "location": [round(spot[0], 4), round(spot[1], 4)], "rotation": round(rng.uniform(0, 2 * math.pi), 4),
            "height": round(height, 4), "distance": round(math.dist(camera, centre), 4)})
    return scene


def object_height(kind, extent):
    return {"cube": extent / math.sqrt(2), "sphere": extent, "cylinder": extent * 0.9, "cup": extent * 0.8,
            "bowl": extent * 0.4, "box": extent * 0.35, "bottle": extent}[kind]


# ---------------------------------------------------------------- inside Blender

def srgb_to_linear(c):
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def mesh_of(kind, extent):
    """A bmesh of the object standing on z = 0 with its axis up, as built from primitives."""
    import bmesh
    from mathutils import Matrix
    bm = bmesh.new()
    height = object_height(kind, extent)
    if kind in ("cube", "box"):
        side = extent / math.sqrt(2)
        scale = (1.0, 1.0, 1.0) if kind == "cube" else (1.1, 0.75, 0.35 * math.sqrt(2))
        matrix = Matrix.Translation((0, 0, height / 2)) @ Matrix.Diagonal((*scale, 1.0))
        bmesh.ops.create_cube(bm, size=side, matrix=matrix)
    elif kind == "sphere":
        bmesh.ops.create_uvsphere(bm, u_segments=48, v_segments=24, radius=extent / 2,
                                  matrix=Matrix.Translation((0, 0, extent / 2)))
    elif kind == "cylinder":
        cylinder(bm, extent * 0.4, extent * 0.4, height, 0.0)
    elif kind == "cup":
        cup(bm, extent * 0.36, height)
    elif kind == "bowl":
        bowl(bm, extent / 2, height)
    else:  # bottle: a body, a shoulder and a neck
        r = extent * 0.2
        cylinder(bm, r, r, height * 0.6, 0.0)
        cylinder(bm, r, r * 0.35, height * 0.2, height * 0.6)
        cylinder(bm, r * 0.35, r * 0.35, height * 0.2, height * 0.8)
    for face in bm.faces:
        face.smooth = True
    return bm


def cylinder(bm, radius1, radius2, depth, bottom):
    """A capped cylinder (a cone when the radii differ) from height `bottom` up."""
    import bmesh
    from mathutils import Matrix
    bmesh.ops.create_cone(bm, cap_ends=True, segments=48, radius1=radius1, radius2=radius2, depth=depth,
                          matrix=Matrix.Translation((0, 0, bottom + depth / 2)))


def open_top(bm, top):
    """Deletes the faces lying flat at height `top`: the cup's opening."""
    import bmesh
    faces = [f for f in bm.faces if f.normal.z > 0.99 and abs(f.calc_center_median().z - top) < 1e-4]
    bmesh.ops.delete(bm, geom=faces, context="FACES_ONLY")


def cup(bm, radius, height):
    import bmesh
    from mathutils import Matrix
    cylinder(bm, radius, radius, height, 0.0)
    open_top(bm, height)
    bmesh.ops.solidify(bm, geom=bm.faces[:], thickness=radius * 0.12)
    # The handle: a half ring of tube, from the cup's wall out and back.
    section = bmesh.ops.create_circle(bm, cap_ends=False, segments=12, radius=radius * 0.09,
                                      matrix=Matrix.Translation((radius * 0.92, 0, height * 0.5 + radius * 0.55))
                                      @ Matrix.Rotation(math.pi / 2, 4, "Y"))
    bmesh.ops.spin(bm, geom=section["verts"] + list({e for v in section["verts"] for e in v.link_edges}),
                   cent=(radius * 0.92, 0, height * 0.5), axis=(0, 1, 0), angle=math.pi, steps=16)


def bowl(bm, radius, height):
    import bmesh
    from mathutils import Matrix
    bmesh.ops.create_uvsphere(bm, u_segments=48, v_segments=24, radius=radius,
                              matrix=Matrix.Translation((0, 0, height)) @ Matrix.Diagonal((1, 1, height / radius, 1)))
    bmesh.ops.delete(bm, geom=[v for v in bm.verts if v.co.z > height + 1e-4], context="VERTS")
    bmesh.ops.solidify(bm, geom=bm.faces[:], thickness=radius * 0.06)


def material(name, rgb, metallic, roughness, extra=None):
    import bpy
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    bsdf = mat.node_tree.nodes["Principled BSDF"]
    bsdf.inputs["Base Color"].default_value = (*[srgb_to_linear(c) for c in rgb], 1.0)
    bsdf.inputs["Metallic"].default_value = metallic
    bsdf.inputs["Roughness"].default_value = roughness
    if extra:
        extra(mat, bsdf)
    return mat


def floor_texture(mat, bsdf):
    """Faint blotches on the floor, so it reads as a surface, not a backdrop."""
    nodes, links = mat.node_tree.nodes, mat.node_tree.links
    noise = nodes.new("ShaderNodeTexNoise")
    noise.inputs["Scale"].default_value = 3.0
    mix = nodes.new("ShaderNodeMixRGB")
    mix.blend_type = "MULTIPLY"
    mix.inputs["Fac"].default_value = 0.12
    mix.inputs["Color1"].default_value = bsdf.inputs["Base Color"].default_value
    links.new(noise.outputs["Color"], mix.inputs["Color2"])
    links.new(mix.outputs["Color"], bsdf.inputs["Base Color"])


def add_object(name, bm, mat, pass_index, location=(0, 0, 0), rotation=0.0, bevel=0.0):
    import bpy
    mesh = bpy.data.meshes.new(name)
    bm.to_mesh(mesh)
    bm.free()
    mesh.use_auto_smooth = True
    mesh.auto_smooth_angle = math.radians(35)
    mesh.materials.append(mat)
    obj = bpy.data.objects.new(name, mesh)
    obj.location = location
    obj.rotation_euler = (0, 0, rotation)
    obj.pass_index = pass_index
    if bevel:
        modifier = obj.modifiers.new("bevel", "BEVEL")
        modifier.width = bevel
        modifier.segments = 3
        modifier.limit_method = "ANGLE"
    bpy.context.scene.collection.objects.link(obj)
    return obj


def add_light(kind, name, location, energy, colour=(1, 1, 1), size=1.0, target=(0, 0, 0)):
    import bpy
    from mathutils import Vector
    data = bpy.data.lights.new(name, kind)
    data.energy = energy
    data.color = colour
    if kind == "AREA":
        data.size = size
    if kind == "SUN":
        data.angle = math.radians(size)
    light = bpy.data.objects.new(name, data)
    light.location = location
    light.rotation_euler = (Vector(target) - Vector(location)).to_track_quat("-Z", "Y").to_euler()
    bpy.context.scene.collection.objects.link(light)


def lights(scene):
    """The scene's light set-up: a sun, a large area light, two tinted area lights, or one dim lamp;
    always a faint sky, so metal has something to reflect."""
    angle, height = scene["light_angle"], math.radians(scene["light_height"])
    where = lambda d, a=angle: (d * math.cos(height) * math.cos(a), d * math.cos(height) * math.sin(a),
                                d * math.sin(height))
    kind = scene["light"]
    if kind == "sun":
        add_light("SUN", "sun", where(10), 3.5, size=3.0)
    elif kind == "area":
        add_light("AREA", "area", where(7), 1400, size=5.0)
    elif kind == "tinted":
        add_light("AREA", "warm", where(7), 900, colour=(1.0, 0.78, 0.55), size=4.0)
        add_light("AREA", "cool", where(7, angle + 2.2), 600, colour=(0.6, 0.75, 1.0), size=4.0)
    else:
        add_light("AREA", "dim", where(6), 220, size=2.0)
    return {"sun": 0.35, "area": 0.3, "tinted": 0.25, "dim": 0.08}[kind]


def sky_gradient(world, sky):
    """A sky brighter overhead than at the horizon: metal shows its horizon line and highlights."""
    nodes, links = world.node_tree.nodes, world.node_tree.links
    coordinates = nodes.new("ShaderNodeTexCoord")
    split = nodes.new("ShaderNodeSeparateXYZ")
    mix = nodes.new("ShaderNodeMixRGB")
    mix.use_clamp = True
    mix.inputs["Color1"].default_value = (0.25, 0.24, 0.22, 1.0)
    mix.inputs["Color2"].default_value = (1.0, 1.0, 1.05, 1.0)
    links.new(coordinates.outputs["Generated"], split.inputs["Vector"])
    links.new(split.outputs["Z"], mix.inputs["Fac"])
    links.new(mix.outputs["Color"], sky.inputs["Color"])


def build(scene):
    """Empties the factory scene and builds `scene` in it."""
    import bmesh
    import bpy
    from mathutils import Vector
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj)
    world = bpy.data.worlds.new("sky") if not bpy.context.scene.world else bpy.context.scene.world
    bpy.context.scene.world = world
    world.use_nodes = True
    sky = world.node_tree.nodes["Background"]
    floor = scene["floor"]
    floor_mat = material("floor", floor["colour"], 0.0, floor["roughness"], floor_texture)
    bm = bmesh.new()
    bmesh.ops.create_grid(bm, x_segments=1, y_segments=1, size=40)
    add_object("floor", bm, floor_mat, 0)
    for o in scene["objects"]:
        mat = material(o["id"], o["rgb"], 1.0 if o["material"] == "metal" else 0.0, o["roughness"])
        bevel = o["extent"] * 0.03 if o["kind"] in ("cube", "box") else 0.0
        add_object(o["id"], mesh_of(o["kind"], o["extent"]), mat, o["index"], (*o["location"], 0.0), o["rotation"],
                   bevel)
    sky.inputs["Strength"].default_value = lights(scene)
    sky_gradient(world, sky)
    cam = scene["camera"]
    data = bpy.data.cameras.new("camera")
    data.lens = cam["lens"]
    camera = bpy.data.objects.new("camera", data)
    camera.location = cam["location"]
    camera.rotation_euler = (Vector(cam["target"]) - Vector(cam["location"])).to_track_quat("-Z", "Y").to_euler()
    bpy.context.scene.collection.objects.link(camera)
    bpy.context.scene.camera = camera


def settings(threads):
    import bpy
    s = bpy.context.scene
    s.render.engine = "CYCLES"
    s.cycles.device = "CPU"
    s.cycles.samples = SAMPLES
    s.cycles.use_denoising = False  # Debian builds Blender without OpenImageDenoise
    s.cycles.use_adaptive_sampling = True
    s.cycles.adaptive_threshold = 0.02
    s.cycles.adaptive_min_samples = 16
    s.cycles.seed = 0
    s.cycles.max_bounces = 4
    s.cycles.diffuse_bounces = 2
    s.cycles.glossy_bounces = 3
    s.cycles.transmission_bounces = 0
    s.cycles.transparent_max_bounces = 0
    s.cycles.caustics_reflective = False
    s.cycles.caustics_refractive = False
    s.cycles.blur_glossy = 2.0
    s.cycles.sample_clamp_indirect = 1.5  # no fireflies inside metal cups
    s.render.resolution_x, s.render.resolution_y, s.render.resolution_percentage = WIDTH, HEIGHT, 100
    s.render.threads_mode = "FIXED"
    s.render.threads = threads
    s.render.use_persistent_data = True
    s.render.image_settings.file_format = "PNG"
    s.render.image_settings.color_mode = "RGB"
    s.render.image_settings.color_depth = "8"
    s.view_settings.view_transform = "Filmic"
    s.view_settings.look = "Medium High Contrast"
    bpy.context.view_layer.use_pass_object_index = True
    s.use_nodes = True


def output(what):
    """Sends the render's picture ("Image") or its object index pass ("IndexOB") to the file written."""
    import bpy
    s = bpy.context.scene
    tree = s.node_tree
    tree.links.new(tree.nodes["Render Layers"].outputs[what], tree.nodes["Composite"].inputs["Image"])
    settings = s.render.image_settings
    if what == "Image":
        settings.file_format, settings.color_mode, settings.color_depth = "PNG", "RGB", "8"
    else:  # a float image, stored as rendered: no view transform, no rounding
        settings.file_format, settings.color_mode, settings.color_depth = "OPEN_EXR", "RGB", "32"


def index_map(path):
    """The object index of each pixel (uint8, top row first) of a render: renders the index pass
    into `path` (an OpenEXR file) and reads it back."""
    import bpy
    import numpy as np
    s = bpy.context.scene
    s.render.filepath = path
    bpy.ops.render.render(write_still=True)
    image = bpy.data.images.load(path, check_existing=False)
    pixels = np.empty(len(image.pixels), np.float32)
    image.pixels.foreach_get(pixels)
    width, height = image.size
    bpy.data.images.remove(image)
    os.remove(path)
    return np.rint(pixels.reshape(height, width, 4)[::-1, :, 0]).astype(np.uint8)


def render_scene(folder, name, seed):
    """Renders the scene of `seed`: NAME.png, and NAME.raw.npz with the index map of the picture and,
    per object, the silhouette it has with nothing in front (its pixels of a render of it alone),
    and NAME.plan.json. The truth is made from these by quality/scenes3d_truth.py."""
    import bpy
    import numpy as np
    scene = plan(seed)
    build(scene)
    s = bpy.context.scene
    s.cycles.samples = SAMPLES
    output("Image")
    s.render.filepath = os.path.join(folder, name + ".png")
    started = time.monotonic()
    bpy.ops.render.render(write_still=True)
    picture = time.monotonic() - started
    # The index pass takes the first sample's object: one sample is enough.
    s.cycles.samples = 1
    output("IndexOB")
    scratch = os.path.join(folder, name + ".index.exr")
    visible = index_map(scratch)
    alone = []
    for o in scene["objects"]:
        for other in scene["objects"]:
            bpy.data.objects[other["id"]].hide_render = other is not o
        alone.append(index_map(scratch) == o["index"])
    np.savez_compressed(os.path.join(folder, name + ".raw.npz"), visible=visible,
                        alone=np.array(alone, bool).reshape(len(alone), HEIGHT, WIDTH))
    with open(os.path.join(folder, name + ".plan.json"), "w") as f:
        json.dump(scene, f, indent=1)
    return picture


def blender_main(argv):
    parser = argparse.ArgumentParser(prog="scenes3d.py (in Blender)")
    parser.add_argument("--render", nargs="+", required=True, metavar="FOLDER NAME:SEED")
    args = parser.parse_args(argv)
    import bpy
    threads = bpy.context.scene.render.threads
    folder, jobs = args.render[0], args.render[1:]
    for job in jobs:
        name, seed = job.rsplit(":", 1)
        started = time.monotonic()
        # From factory settings for every scene: what a scene before it left behind (its data, Cycles'
        # kept session) changes the noise of the next, and a scene must not depend on its neighbours.
        bpy.ops.wm.read_factory_settings(use_empty=True)
        settings(threads)
        picture = render_scene(folder, name, int(seed))
        print("scenes3d: %s seed %s rendered in %.1f s (the picture %.1f s)" %
              (name, seed, time.monotonic() - started, picture), flush=True)


# ---------------------------------------------------------------- outside Blender: the driver

def render_set(folder, first_seed, count, jobs, threads, blender):
    """Renders `count` scenes with `jobs` Blender processes, then writes their truth. Returns the
    seconds each scene took its process."""
    import scenes3d_truth
    os.makedirs(folder, exist_ok=True)
    names = [("scene_%03d" % k, first_seed + k) for k in range(count)]
    chunks = [names[k::jobs] for k in range(jobs) if names[k::jobs]]
    processes = []
    for chunk in chunks:
        command = [blender, "-b", "--factory-startup", "-t", str(threads), "-P", os.path.abspath(__file__), "--",
                   "--render", folder] + ["%s:%d" % job for job in chunk]
        log = open(os.path.join(folder, "blender-%s.log" % chunk[0][0]), "w")
        processes.append((subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT), log))
    failed = []
    for process, log in processes:
        process.wait()
        log.close()
        if process.returncode != 0:
            failed.append(log.name)
    if failed:
        raise SystemExit("scenes3d.py: error: Blender failed; see %s" % ", ".join(failed))
    seconds = []
    for _, log in processes:
        with open(log.name) as f:
            seconds += [float(m.group(1)) for m in re.finditer(r"^scenes3d: .* rendered in ([\d.]+) s", f.read(), re.M)]
        os.remove(log.name)
    for name, _ in names:
        scenes3d_truth.write_truth(folder, name)
    return seconds


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out", help="folder to write test/ and train/ into")
    parser.add_argument("--test", type=int, default=40, help="number of test scenes (default 40)")
    parser.add_argument("--train", type=int, default=12, help="number of training scenes (default 12)")
    parser.add_argument("--jobs", type=int, default=2, help="Blender processes at once (default 2)")
    parser.add_argument("--threads", type=int, default=4, help="render threads in all (default 4)")
    parser.add_argument("--blender", default="/usr/bin/blender", help="the Blender binary (default %(default)s)")
    args = parser.parse_args(argv)
    if args.jobs < 1 or args.threads < 1:
        parser.error("--jobs and --threads must be at least 1")
    if not shutil.which(args.blender):
        parser.error("no Blender at '%s' (install Debian's blender, or give --blender)" % args.blender)
    threads = max(1, args.threads // args.jobs)
    started = time.monotonic()
    seconds = render_set(os.path.join(args.out, "test"), TEST_SEED, args.test, args.jobs, threads, args.blender)
    seconds += render_set(os.path.join(args.out, "train"), TRAIN_SEED, args.train, args.jobs, threads, args.blender)
    if seconds:
        print("scenes3d: %d scenes in %.0f s (%d Blender processes of %d threads; a scene took its process %.1f to "
              "%.1f s, %.1f s on average)" % (len(seconds), time.monotonic() - started, args.jobs, threads,
                                              min(seconds), max(seconds), sum(seconds) / len(seconds)),
              file=sys.stderr)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    if "--" in sys.argv:  # inside Blender: the arguments after "--" are ours
        blender_main(sys.argv[sys.argv.index("--") + 1:])
    else:
        main(sys.argv[1:])
