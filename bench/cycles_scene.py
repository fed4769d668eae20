# Builds a vdbshade scene in Blender and renders it with Cycles; run by
# bench/cycles_compare inside Blender:
#
#   blender -b --factory-startup --python bench/cycles_scene.py -- render SCENE.json OUT.exr \
#       --samples N --bounces N --size WxH --threads N --seed N --step-rate R
#
# It maps the scene onto Cycles' own terms (bench/README.md lists what is
# matched and what not):
#
# - the density grid's file as a Volume object, its grids placed by their own
#   transforms (the object's matrix is the identity), at full precision and
#   with no clipping of small values;
# - the volume shader's closures per world unit, built from the same node
#   graph (grid readers as Attribute nodes, `range` as Map Range, `multiply`
#   as Math): scattering sigma_s = DiffuseColor x D x DiffuseMult in a Volume
#   Scatter of anisotropy ScatteringPhase, absorption sigma_a = extinction
#   minus scattering in a Volume Absorption, and AmbientColor x D x
#   AmbientMult in an Emission (per unit length in a volume, as ours);
# - directional lights as suns of zero angle whose strength is the irradiance,
#   point and spot lights of zero radius, environments of a constant colour or
#   a sky in the world;
# - the camera's position, look-at, up and vertical field of view; a box
#   filter one pixel wide; the Standard view transform; linear 32-bit RGBA
#   EXR, the world left out as vdbshade leaves the background out of an EXR.
import json
import math
import os
import sys

import bpy
from mathutils import Matrix, Vector


class SceneError(Exception):
    pass


def args_after_dashes():
    argv = sys.argv
    return argv[argv.index("--") + 1:] if "--" in argv else []


def option(args, name, default):
    if name in args:
        return args[args.index(name) + 1]
    return default


# ---------------------------------------------------------------------------
# The scene file


def expand_frame(text, frame):
    """vdbshade's frame tokens: $F, $F1..$F9 and ####."""
    out = text.replace("####", "%04d" % frame)
    i = out.find("$F")
    while i >= 0:
        width = out[i + 2] if i + 2 < len(out) and out[i + 2].isdigit() else ""
        number = ("%0" + width + "d") % frame if width else "%d" % frame
        out = out[:i] + number + out[i + 2 + len(width):]
        i = out.find("$F", i + len(number))
    return out


def scene_frame(scene):
    options = scene.get("options", {})
    if "frames" in options:
        return int(options["frames"][0])
    return int(options.get("frame", 1))


def reader_file(scene_dir, node, frame):
    params = node.get("params", {})
    name = node.get("frame_files", {}).get(str(frame))
    file_name = expand_frame(params.get("FileName", ""), frame)
    if name is not None:
        file_name = file_name.rsplit("/", 1)[0] + "/" + name if "/" in file_name else name
    folder = os.path.join(scene_dir, params.get("FilePath", ""))
    return os.path.normpath(os.path.join(folder, file_name + ".vdb"))


# ---------------------------------------------------------------------------
# The shader: vdbshade's node graph as Cycles shader nodes


class Graph:
    """Translates vdbshade nodes into the nodes of one Cycles material; each
    value is a float, an (r, g, b) tuple, or the output socket of a node."""

    def __init__(self, scene, scene_dir, frame, tree):
        self.nodes = {n["name"]: n for n in scene["nodes"]}
        self.scene_dir = scene_dir
        self.frame = frame
        self.tree = tree
        self.vdb_file = None
        self.unmatched = []

    def add(self, kind, **props):
        node = self.tree.nodes.new(kind)
        for key, value in props.items():
            setattr(node, key, value)
        return node

    def feed(self, socket, value):
        if isinstance(value, bpy.types.NodeSocket):
            self.tree.links.new(value, socket)
        elif isinstance(value, tuple) and socket.type == "RGBA":
            socket.default_value = (*value, 1.0)
        elif isinstance(value, tuple):
            socket.default_value = value
        else:
            socket.default_value = value

    def param(self, node, name, default):
        value = node.get("params", {}).get(name, default)
        if isinstance(value, dict) and "link" in value:
            return self.linked(value["link"])
        if isinstance(value, list):
            return tuple(float(v) for v in value)
        return value

    def linked(self, name):
        node = self.nodes[name]
        kind = node["type"]
        if kind in ("VDBGridReaderScalar_ai", "VDBGridReaderVec3_ai"):
            path = reader_file(self.scene_dir, node, self.frame)
            if self.vdb_file not in (None, path):
                raise SceneError("grid readers of two files (%s, %s): one Volume object holds one file"
                                 % (self.vdb_file, path))
            self.vdb_file = path
            grid = expand_frame(node.get("params", {}).get("GridName", ""), self.frame)
            attribute = self.add("ShaderNodeAttribute", attribute_type="GEOMETRY", attribute_name=grid)
            return attribute.outputs["Fac" if kind == "VDBGridReaderScalar_ai" else "Color"]
        if kind == "range":
            node_range = self.add("ShaderNodeMapRange", data_type="FLOAT", interpolation_type="LINEAR",
                                  clamp=bool(node.get("params", {}).get("clamp", False)))
            for ours, theirs, default in (("input", "Value", 0.0), ("input_min", "From Min", 0.0),
                                          ("input_max", "From Max", 1.0), ("output_min", "To Min", 0.0),
                                          ("output_max", "To Max", 1.0)):
                self.feed(node_range.inputs[theirs], self.param(node, ours, default))
            return node_range.outputs["Result"]
        if kind == "multiply":
            return self.math("MULTIPLY", self.param(node, "input1", 1.0), self.param(node, "input2", 1.0))
        if kind == "VDBBlackbody_ai":
            return self.blackbody(node)
        raise SceneError("node '%s' of type %s has no counterpart here" % (name, kind))

    def math(self, operation, a, b, clamp=False):
        if not isinstance(a, bpy.types.NodeSocket) and not isinstance(b, bpy.types.NodeSocket):
            value = {"MULTIPLY": a * b, "ADD": a + b, "SUBTRACT": a - b, "DIVIDE": a / b,
                     "POWER": a ** b, "MINIMUM": min(a, b)}[operation]
            return min(max(value, 0.0), 1.0) if clamp else value
        node = self.add("ShaderNodeMath", operation=operation, use_clamp=clamp)
        self.feed(node.inputs[0], a)
        self.feed(node.inputs[1], b)
        return node.outputs[0]

    def blackbody(self, node):
        """vdbshade's blackbody tone (nodes.md) over Cycles' blackbody colour:
        the colour as a chromaticity (divided by r + g + b), to the power
        1 / eyeAdoptation, times sigma + p (sigma T^4 / 65536 - sigma), clamped.
        Cycles' colour comes from its own fit of Planck's law in its own
        colour system, so hues differ a little from ours."""
        temperature = self.param(node, "temperature", 0.0)
        adaptation = float(node.get("params", {}).get("eyeAdoptation", 3.0))
        physical = float(node.get("params", {}).get("physicalIntensity", 0.1))
        clamp_out = bool(node.get("params", {}).get("clampOut", True))
        clamp_value = tuple(node.get("params", {}).get("clampOutValue", [1.0, 1.0, 1.0]))
        sigma = 5.67e-8
        body = self.add("ShaderNodeBlackbody")
        self.feed(body.inputs["Temperature"], temperature)
        split = self.add("ShaderNodeSeparateColor")
        self.tree.links.new(body.outputs["Color"], split.inputs["Color"])
        total = self.math("ADD", self.math("ADD", split.outputs[0], split.outputs[1]), split.outputs[2])
        t4 = self.math("POWER", temperature, 4.0)
        intensity = self.math("ADD", sigma * (1 - physical), self.math("MULTIPLY", t4, physical * sigma / 65536.0))
        join = self.add("ShaderNodeCombineColor")
        for c in range(3):
            channel = self.math("POWER", self.math("DIVIDE", split.outputs[c], total), 1.0 / adaptation)
            channel = self.math("MULTIPLY", channel, intensity)
            if clamp_out:
                channel = self.math("MINIMUM", channel, float(clamp_value[c]))
            self.feed(join.inputs[c], channel)
        self.unmatched.append("the blackbody's colour: Cycles' Planck fit and colour system, toned as ours")
        return join.outputs["Color"]


def build_material(scene, scene_dir, frame):
    shader_name = scene.get("shader") or next(n["name"] for n in scene["nodes"]
                                              if n["type"] == "VDBVolumeShaderSimple_ai")
    shader = next(n for n in scene["nodes"] if n["name"] == shader_name)
    material = bpy.data.materials.new("vdbshade")
    material.use_nodes = True
    tree = material.node_tree
    tree.nodes.clear()
    graph = Graph(scene, scene_dir, frame, tree)
    p = shader.get("params", {})
    density = graph.param(shader, "Density", 1.0)
    beauty_colour = graph.param(shader, "BeautyAbsorptionColor", (1.0, 1.0, 1.0))
    light_colour = graph.param(shader, "LightAbsorptionColor", (1.0, 1.0, 1.0))
    beauty_mult = float(p.get("DensityBeautyMult", 1.0))
    light_mult = float(p.get("DensityLightMult", 1.0))
    diffuse = graph.param(shader, "DiffuseColor", (0.0, 0.0, 0.0))
    diffuse_mult = float(p.get("DiffuseMult", 1.0))
    ambient = graph.param(shader, "AmbientColor", (0.0, 0.0, 0.0))
    ambient_mult = float(p.get("AmbientMult", 1.0))
    phase = float(p.get("ScatteringPhase", 0.0))
    if isinstance(beauty_colour, bpy.types.NodeSocket):
        raise SceneError("a linked BeautyAbsorptionColor has no counterpart here")
    if (light_colour, light_mult) != (beauty_colour, beauty_mult):
        graph.unmatched.append("shadow rays' own attenuation (Cycles has one extinction for every ray)")

    # Scattering: sigma_s = C x D x mC.
    scatter = graph.add("ShaderNodeVolumeScatter")
    graph.feed(scatter.inputs["Color"], diffuse)
    graph.feed(scatter.inputs["Density"], graph.math("MULTIPLY", density, diffuse_mult))
    graph.feed(scatter.inputs["Anisotropy"], phase)

    # Absorption: sigma_a = B x D x mB - C x D x mC = D x k x (1 - colour),
    # with k the largest of B x mB - C x mC (or of B x mB where the scattering
    # colour is linked) and colour = 1 - (B x mB - C x mC) / k.
    extinction = tuple(b * beauty_mult for b in beauty_colour)
    if isinstance(diffuse, bpy.types.NodeSocket):
        k = max(extinction)
        rest = graph.add("ShaderNodeVectorMath", operation="MULTIPLY_ADD")
        graph.feed(rest.inputs[0], diffuse)
        graph.feed(rest.inputs[1], (diffuse_mult / k,) * 3 if k > 0 else (0.0,) * 3)
        graph.feed(rest.inputs[2], tuple(1.0 - e / k for e in extinction) if k > 0 else (1.0,) * 3)
        absorb_colour = rest.outputs["Vector"]
    else:
        albedo_part = tuple(e - c * diffuse_mult for e, c in zip(extinction, diffuse))
        if min(albedo_part) < 0:
            graph.unmatched.append("scattering above the extinction (an albedo over 1): absorption taken as 0")
        absorbed = tuple(max(a, 0.0) for a in albedo_part)
        k = max(absorbed)
        absorb_colour = tuple(1.0 - a / k for a in absorbed) if k > 0 else (1.0, 1.0, 1.0)
    absorb = graph.add("ShaderNodeVolumeAbsorption")
    graph.feed(absorb.inputs["Color"], absorb_colour)
    graph.feed(absorb.inputs["Density"], graph.math("MULTIPLY", density, k))

    # Emission: A x D x mA per unit length.
    emission = graph.add("ShaderNodeEmission")
    graph.feed(emission.inputs["Color"], ambient)
    graph.feed(emission.inputs["Strength"], graph.math("MULTIPLY", density, ambient_mult))

    add1 = graph.add("ShaderNodeAddShader")
    tree.links.new(scatter.outputs[0], add1.inputs[0])
    tree.links.new(absorb.outputs[0], add1.inputs[1])
    add2 = graph.add("ShaderNodeAddShader")
    tree.links.new(add1.outputs[0], add2.inputs[0])
    tree.links.new(emission.outputs[0], add2.inputs[1])
    out = graph.add("ShaderNodeOutputMaterial", target="CYCLES")
    tree.links.new(add2.outputs[0], out.inputs["Volume"])
    material.cycles.volume_interpolation = "LINEAR"
    material.cycles.volume_sampling = "DISTANCE"
    if graph.vdb_file is None:
        raise SceneError("the shader reads no grid")
    return material, graph.vdb_file, graph.unmatched


# ---------------------------------------------------------------------------
# Lights, world, camera


def aim(obj, direction, up=(0.0, 1.0, 0.0)):
    """Turns obj so that its -Z looks along direction, its +Y toward up."""
    back = -Vector(direction).normalized()
    side = Vector(up).cross(back)
    if side.length < 1e-9:
        side = Vector((1.0, 0.0, 0.0)).cross(back) if abs(back.x) < 0.9 else Vector((0.0, 1.0, 0.0)).cross(back)
    side.normalize()
    top = back.cross(side)
    obj.matrix_world = Matrix.Translation(obj.location) @ Matrix((side, top, back)).transposed().to_4x4()


def add_light(scene_bpy, light, index, unmatched):
    kind = light.get("type", "directional")
    colour = tuple(light.get("color", [1.0, 1.0, 1.0]))
    intensity = float(light.get("intensity", 1.0))
    blender_type = {"directional": "SUN", "point": "POINT", "spot": "SPOT"}[kind]
    data = bpy.data.lights.new("light%d" % index, blender_type)
    data.color = colour
    data.cycles.cast_shadow = True
    if kind == "directional":
        data.energy = intensity  # a sun's strength is its irradiance, W/m^2
        data.angle = 0.0
    else:
        # A point light of power P has the radiant intensity P / (4 pi).
        data.energy = 4.0 * math.pi * intensity
        data.shadow_soft_size = 0.0
    if kind == "spot":
        half = math.radians(float(light.get("cone_angle", 45.0))) / 2
        edge = math.radians(float(light.get("cone_edge", 5.0)))
        data.spot_size = 2 * half
        # Blender's blend smooths over (1 - cos half) x blend in the cosine;
        # ours from cos(half) to cos(half - edge): the same span, though
        # Blender's smoothstep runs over another variable.
        unmatched.append("light %d (spot): the shape of its cone's edge" % index)
        data.spot_blend = (math.cos(max(half - edge, 0.0)) - math.cos(half)) / (1 - math.cos(half))
    obj = bpy.data.objects.new("light%d" % index, data)
    scene_bpy.collection.objects.link(obj)
    if kind != "directional":
        obj.location = Vector(light["position"])
    if kind != "point":
        aim(obj, light["direction"])


def build_world(scene_bpy, lights):
    """The environment lights summed in the world's background."""
    world = bpy.data.worlds.new("vdbshade")
    scene_bpy.world = world
    world.use_nodes = True
    tree = world.node_tree
    tree.nodes.clear()
    background = tree.nodes.new("ShaderNodeBackground")
    out = tree.nodes.new("ShaderNodeOutputWorld")
    tree.links.new(background.outputs[0], out.inputs["Surface"])
    background.inputs["Strength"].default_value = 1.0
    total = None
    for light in lights:
        if "map" in light:
            raise SceneError("an environment map has no counterpart here")
        scale = [c * float(light.get("intensity", 1.0)) for c in light.get("color", [1.0, 1.0, 1.0])]
        if "zenith" in light:
            # The horizon's colour blends into the zenith's with the sine of the
            # elevation; below the horizon, the horizon's.
            coords = tree.nodes.new("ShaderNodeTexCoord")
            up = tree.nodes.new("ShaderNodeVectorMath")
            up.operation = "DOT_PRODUCT"
            tree.links.new(coords.outputs["Generated"], up.inputs[0])
            up.inputs[1].default_value = Vector(light.get("up", [0.0, 1.0, 0.0])).normalized()
            mix = tree.nodes.new("ShaderNodeMixRGB")
            mix.use_clamp = False
            clamp = tree.nodes.new("ShaderNodeClamp")
            tree.links.new(up.outputs["Value"], clamp.inputs["Value"])
            tree.links.new(clamp.outputs[0], mix.inputs["Fac"])
            mix.inputs["Color1"].default_value = (*light["horizon"], 1.0)
            mix.inputs["Color2"].default_value = (*light["zenith"], 1.0)
            tint = tree.nodes.new("ShaderNodeVectorMath")
            tint.operation = "MULTIPLY"
            tree.links.new(mix.outputs[0], tint.inputs[0])
            tint.inputs[1].default_value = scale
            term = tint.outputs["Vector"]
        else:
            const = tree.nodes.new("ShaderNodeCombineColor")
            for c in range(3):
                const.inputs[c].default_value = scale[c]
            term = const.outputs[0]
        if total is None:
            total = term
        else:
            add = tree.nodes.new("ShaderNodeVectorMath")
            add.operation = "ADD"
            tree.links.new(total, add.inputs[0])
            tree.links.new(term, add.inputs[1])
            total = add.outputs["Vector"]
    if total is None:
        background.inputs["Color"].default_value = (0.0, 0.0, 0.0, 1.0)
    else:
        tree.links.new(total, background.inputs["Color"])


def add_camera(scene_bpy, camera):
    data = bpy.data.cameras.new("camera")
    data.sensor_fit = "VERTICAL"
    data.angle = math.radians(float(camera.get("fov", 40.0)))
    data.clip_start = 1e-4
    data.clip_end = 1e6
    obj = bpy.data.objects.new("camera", data)
    scene_bpy.collection.objects.link(obj)
    position = Vector(camera.get("position", [0.0, 0.0, 5.0]))
    obj.location = position
    aim(obj, Vector(camera.get("look_at", [0.0, 0.0, 0.0])) - position, camera.get("up", [0.0, 1.0, 0.0]))
    scene_bpy.camera = obj


# ---------------------------------------------------------------------------
# Render


def settings(scene_bpy, args, width, height):
    render = scene_bpy.render
    render.engine = "CYCLES"
    render.resolution_x, render.resolution_y = width, height
    render.resolution_percentage = 100
    render.pixel_aspect_x = render.pixel_aspect_y = 1.0
    render.film_transparent = True
    render.threads_mode = "FIXED"
    render.threads = int(option(args, "--threads", "2"))
    render.image_settings.file_format = "OPEN_EXR"
    render.image_settings.color_mode = "RGBA"
    render.image_settings.color_depth = "32"
    render.image_settings.exr_codec = "ZIP"
    scene_bpy.view_settings.view_transform = "Standard"
    scene_bpy.view_settings.look = "None"
    scene_bpy.view_settings.exposure = 0.0
    scene_bpy.view_settings.gamma = 1.0
    cycles = scene_bpy.cycles
    cycles.device = "CPU"
    cycles.samples = int(option(args, "--samples", "64"))
    cycles.use_adaptive_sampling = False
    cycles.use_denoising = False
    cycles.seed = int(option(args, "--seed", "1"))
    bounces = int(option(args, "--bounces", "8"))
    cycles.max_bounces = bounces
    cycles.volume_bounces = bounces
    cycles.diffuse_bounces = cycles.glossy_bounces = cycles.transmission_bounces = 0
    cycles.sample_clamp_direct = 0.0
    cycles.sample_clamp_indirect = 0.0
    cycles.light_sampling_threshold = 0.0
    cycles.pixel_filter_type = "BOX"
    cycles.filter_width = 1.0
    cycles.volume_step_rate = float(option(args, "--step-rate", "1"))
    cycles.volume_max_steps = 65536


def render(args):
    scene_path, out = args[1], args[2]
    with open(scene_path) as f:
        scene = json.load(f)
    scene_dir = os.path.dirname(os.path.abspath(scene_path))
    frame = scene_frame(scene)
    options = scene.get("options", {})
    size = option(args, "--size", "%dx%d" % (options.get("width", 320), options.get("height", 240)))
    width, height = (int(v) for v in size.split("x"))

    bpy.ops.wm.read_factory_settings(use_empty=True)
    scene_bpy = bpy.context.scene
    material, vdb_file, unmatched = build_material(scene, scene_dir, frame)
    volume = bpy.data.volumes.new("volume")
    volume.filepath = vdb_file
    volume.render.precision = "FULL"
    volume.render.clipping = 0.0
    volume.render.space = "OBJECT"
    volume.render.step_size = 0.0
    volume.materials.append(material)
    obj = bpy.data.objects.new("volume", volume)
    scene_bpy.collection.objects.link(obj)

    lights = scene.get("lights", [])
    for index, light in enumerate(lights):
        if light.get("type", "directional") != "environment":
            add_light(scene_bpy, light, index, unmatched)
    build_world(scene_bpy, [l for l in lights if l.get("type") == "environment"])
    add_camera(scene_bpy, scene.get("camera", {}))
    settings(scene_bpy, args, width, height)
    scene_bpy.render.filepath = out
    for note in unmatched:
        print("cycles_scene: not matched: %s" % note, file=sys.stderr)
    bpy.ops.render.render(write_still=True)


def main():
    args = args_after_dashes()
    try:
        if args and args[0] == "render":
            render(args)
        else:
            raise SceneError("expected 'render SCENE.json OUT.exr ...'")
    except (SceneError, KeyError, ValueError) as e:
        print("cycles_scene: %s" % e, file=sys.stderr)
        sys.stdout.flush()
        os._exit(2)


main()
