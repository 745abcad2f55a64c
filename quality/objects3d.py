"""Rendered 3D scenes of spheres, cubes and cylinders, metal and rubber, in two sizes, with each
object's true mask, for measuring velmori's shape, size and material words.

    /usr/bin/blender -b --factory-startup -t 4 -P quality/objects3d.py -- OUT_DIR FIRST_SEED COUNT

writes OUT_DIR/scene_SEED.png (Cycles), OUT_DIR/scene_SEED-ids.png (object k's pixels hold the
value 20 * (k + 1) in every channel, 0 elsewhere) and OUT_DIR/scene_SEED.json:

    {"image": "scene_SEED.png", "ids": "scene_SEED-ids.png", "seed": SEED, "width", "height",
     "camera": {"elevation", "distance", "lens"}, "lights": "...",
     "objects": [{"id": 1, "shape": "cube", "size": "large", "material": "metal",
                  "colour": [r, g, b], "visible": 0.97}, ...]}

"visible" is the share of the object's own silhouette (rendered alone) that the others leave
uncovered. A scene is drawn from its seed alone. Lights (sun, area lights, a coloured sky),
camera height and distance, lens, ground colour and object colours vary widely from seed to seed.
"""

import json
import math
import os
import random
import sys

import bpy
from mathutils import Vector

SHAPES = ("sphere", "cube", "cylinder")
SIZES = {"large": 0.7, "small": 0.35}  # half the object's height, in metres
WIDTH, HEIGHT = 480, 360


def clear():
    bpy.ops.wm.read_factory_settings(use_empty=True)


def hsv(h, s, v):
    import colorsys
    return colorsys.hsv_to_rgb(h, s, v)


def material(name, colour, metal, rng):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    bsdf = m.node_tree.nodes["Principled BSDF"]
    bsdf.inputs["Base Color"].default_value = (*colour, 1.0)
    if metal:
        bsdf.inputs["Metallic"].default_value = 1.0
        bsdf.inputs["Roughness"].default_value = rng.uniform(0.05, 0.3)
    else:
        bsdf.inputs["Metallic"].default_value = 0.0
        bsdf.inputs["Roughness"].default_value = rng.uniform(0.55, 0.95)
        # Input 7 of Blender 3.4's Principled BSDF: how strongly a dielectric reflects light.
        bsdf.inputs[7].default_value = rng.uniform(0.2, 0.5)
    return m


def add_object(shape, half, x, y, rng):
    if shape == "sphere":
        bpy.ops.mesh.primitive_uv_sphere_add(radius=half, location=(x, y, half), segments=64, ring_count=32)
        bpy.ops.object.shade_smooth()
    elif shape == "cube":
        bpy.ops.mesh.primitive_cube_add(size=2 * half, location=(x, y, half),
                                        rotation=(0, 0, rng.uniform(0, math.pi / 2)))
    else:
        bpy.ops.mesh.primitive_cylinder_add(radius=half, depth=2 * half, location=(x, y, half), vertices=64)
        obj = bpy.context.active_object
        # Smooth sides, flat caps: autosmooth keeps the rim sharp.
        bpy.ops.object.shade_smooth()
        obj.data.use_auto_smooth = True
        obj.data.auto_smooth_angle = math.radians(30)
    return bpy.context.active_object


def place(rng, count):
    spots = []
    tries = 0
    while len(spots) < count and tries < 2000:
        tries += 1
        shape = rng.choice(SHAPES)
        size = "large" if len(spots) == 0 else ("small" if len(spots) == 1 else rng.choice(list(SIZES)))
        half = SIZES[size]
        x, y = rng.uniform(-2.8, 2.8), rng.uniform(-2.8, 2.8)
        reach = half * 1.5
        if all(math.hypot(x - sx, y - sy) > reach + sr + 0.35 for sx, sy, sr, _, _ in spots):
            spots.append((x, y, reach, shape, size))
    return spots


def lights(rng):
    world = bpy.data.worlds.new("world")
    bpy.context.scene.world = world
    world.use_nodes = True
    background = world.node_tree.nodes["Background"]
    background.inputs["Color"].default_value = (*hsv(rng.random(), rng.uniform(0, 0.5), rng.uniform(0.2, 1.0)), 1)
    if rng.random() < 0.6:
        # A sky for metal to mirror, mixed with a plain colour.
        sky = world.node_tree.nodes.new("ShaderNodeTexSky")
        sky.sky_type = "HOSEK_WILKIE"
        sky.turbidity = rng.uniform(2, 8)
        sky.sun_direction = Vector((rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(0.1, 1))).normalized()
        mix = world.node_tree.nodes.new("ShaderNodeMixRGB")
        mix.inputs["Fac"].default_value = rng.uniform(0.3, 1.0)
        mix.inputs["Color1"].default_value = background.inputs["Color"].default_value
        world.node_tree.links.new(sky.outputs["Color"], mix.inputs["Color2"])
        world.node_tree.links.new(mix.outputs["Color"], background.inputs["Color"])
    background.inputs["Strength"].default_value = rng.uniform(0.05, 0.7)
    said = []
    if rng.random() < 0.7:
        bpy.ops.object.light_add(type="SUN")
        sun = bpy.context.active_object
        sun.rotation_euler = (rng.uniform(0.1, 1.1), 0, rng.uniform(0, 2 * math.pi))
        sun.data.energy = rng.uniform(0.8, 3.5)
        sun.data.angle = math.radians(rng.uniform(1, 15))
        said.append("sun")
    for _ in range(rng.randint(0 if said else 1, 3)):
        bpy.ops.object.light_add(type="AREA")
        area = bpy.context.active_object
        angle = rng.uniform(0, 2 * math.pi)
        distance = rng.uniform(4, 9)
        area.location = (distance * math.cos(angle), distance * math.sin(angle), rng.uniform(2, 8))
        area.data.size = rng.uniform(0.5, 4)
        area.data.energy = rng.uniform(100, 900)
        area.data.color = hsv(rng.random(), rng.uniform(0, 0.3), 1)
        direction = Vector((0, 0, 0)) - area.location
        area.rotation_euler = direction.to_track_quat("-Z", "Y").to_euler()
        said.append("area")
    return "+".join(said)


def camera(rng):
    elevation = rng.uniform(25, 65)
    azimuth = rng.uniform(0, 360)
    distance = rng.uniform(10, 15)
    lens = rng.uniform(30, 50)
    e, a = math.radians(elevation), math.radians(azimuth)
    bpy.ops.object.camera_add(location=(distance * math.cos(e) * math.cos(a), distance * math.cos(e) * math.sin(a),
                                        distance * math.sin(e)))
    cam = bpy.context.active_object
    cam.data.lens = lens
    target = Vector((rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), 0))
    cam.rotation_euler = (target - cam.location).to_track_quat("-Z", "Y").to_euler()
    bpy.context.scene.camera = cam
    return {"elevation": round(elevation, 1), "distance": round(distance, 2), "lens": round(lens, 1)}


def render_ids(scene, objects, path, only=None):
    """Workbench, flat object colours, no anti-aliasing: object k is 20 * (k + 1)."""
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.display.render_aa = "OFF"
    shading = scene.display.shading
    shading.light = "FLAT"
    shading.color_type = "OBJECT"
    shading.show_shadows = False
    shading.show_cavity = False
    shading.show_object_outline = False
    shading.background_type = "VIEWPORT"
    shading.background_color = (0, 0, 0)
    scene.view_settings.view_transform = "Raw"
    scene.view_settings.look = "None"
    scene.render.film_transparent = False
    for k, obj in enumerate(objects):
        v = 20 * (k + 1) / 255.0
        obj.color = (v, v, v, 1)
        obj.hide_render = only is not None and k != only
    scene.render.filepath = path
    bpy.ops.render.render(write_still=True)
    for obj in objects:
        obj.hide_render = False


def count_pixels(path, value):
    image = bpy.data.images.load(path)
    pixels = image.pixels[:]
    n = 0
    target = value / 255.0
    for i in range(0, len(pixels), 4):
        if abs(pixels[i] - target) < 0.5 / 255.0 * 4:
            n += 1
    bpy.data.images.remove(image)
    return n


def scene_for(seed, out):
    rng = random.Random(seed)
    clear()
    scene = bpy.context.scene
    scene.render.resolution_x, scene.render.resolution_y = WIDTH, HEIGHT
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_mode = "RGB"

    bpy.ops.mesh.primitive_plane_add(size=40)
    ground = bpy.context.active_object
    ground.data.materials.append(material("ground", hsv(rng.random(), rng.uniform(0, 0.35), rng.uniform(0.25, 0.75)),
                                          False, rng))
    spots = place(rng, rng.randint(3, 7))
    objects, truth = [], []
    for k, (x, y, _, shape, size) in enumerate(spots):
        metal = rng.random() < 0.5
        colour = hsv(rng.random(), rng.uniform(0.0, 0.9), rng.uniform(0.25, 0.95))
        obj = add_object(shape, SIZES[size], x, y, rng)
        obj.data.materials.append(material(f"m{k}", colour, metal, rng))
        objects.append(obj)
        truth.append({"id": k + 1, "shape": shape, "size": size, "material": "metal" if metal else "rubber",
                      "colour": [round(c, 3) for c in colour]})
    said = lights(rng)
    cam = camera(rng)

    name = f"scene_{seed:04d}"
    image, ids = os.path.join(out, name + ".png"), os.path.join(out, name + "-ids.png")
    alone = os.path.join(out, name + "-alone.png")
    for k, t in enumerate(truth):
        render_ids(scene, objects, alone, only=k)
        t["alone"] = count_pixels(alone, 20 * (k + 1))
    os.remove(alone)
    render_ids(scene, objects, ids)
    for k, t in enumerate(truth):
        seen = count_pixels(ids, 20 * (k + 1))
        t["visible"] = round(seen / t["alone"], 3) if t["alone"] else 0.0
        t["pixels"] = seen

    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = 48
    scene.cycles.use_denoising = False
    scene.view_settings.view_transform = "Filmic"
    scene.render.filepath = image
    bpy.ops.render.render(write_still=True)
    with open(os.path.join(out, name + ".json.tmp"), "w") as f:
        json.dump({"image": name + ".png", "ids": name + "-ids.png", "seed": seed, "width": WIDTH, "height": HEIGHT,
                   "camera": cam, "lights": said, "objects": truth}, f, indent=1)
    os.replace(os.path.join(out, name + ".json.tmp"), os.path.join(out, name + ".json"))


def main():
    args = sys.argv[sys.argv.index("--") + 1:]
    out, first, count = args[0], int(args[1]), int(args[2])
    os.makedirs(out, exist_ok=True)
    for seed in range(first, first + count):
        if not os.path.exists(os.path.join(out, f"scene_{seed:04d}.json")):
            scene_for(seed, out)


main()
