// Shotcut's panel for the frei0r filter corvel.so (made for Shotcut 22.12's QML interface).
// The sliders show whole pixels and take keyframes; MLT holds pixels / 100. The properties
// are frei0r's parameter numbers, as Shotcut names frei0r parameters.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12
import Shotcut.Controls 1.0 as Shotcut

Shotcut.KeyframableFilter {
    id: root

    property string blurParam: '0'
    property string directionParam: '1'
    property string dilateParam: '2'
    property string invertParam: '3'
    property string customParam: '4'
    property string colorParam: '5'
    property string featherParam: '6'
    // The effect's defaults, as MLT holds them.
    property double blurDefault: 0
    property string directionDefault: 'both'
    property double dilateDefault: 0
    property bool invertDefault: false
    property bool customDefault: false
    property string colorDefault: '#ff0000'
    property double featherDefault: 0.1
    property var directions: ['both', 'horizontal', 'vertical']
    property var allParameters: [blurParam, directionParam, dilateParam, invertParam, customParam, colorParam, featherParam]

    function setControls() {
        var position = getPosition();
        blockUpdate = true;
        blurSlider.value = filter.getDouble(blurParam, position) * 100;
        blurKeyframesButton.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(blurParam) > 0;
        dilateSlider.value = filter.getDouble(dilateParam, position) * 100;
        dilateKeyframesButton.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(dilateParam) > 0;
        featherSlider.value = filter.getDouble(featherParam, position) * 100;
        featherKeyframesButton.checked = filter.animateIn <= 0 && filter.animateOut <= 0 && filter.keyframeCount(featherParam) > 0;
        directionCombo.currentIndex = Math.max(0, directions.indexOf(String(filter.get(directionParam)).toLowerCase()));
        invertCheckBox.checked = filter.getDouble(invertParam) >= 0.5;
        customCheckBox.checked = filter.getDouble(customParam) >= 0.5;
        colorPicker.value = filter.get(colorParam);
        blockUpdate = false;
        enableControls(isSimpleKeyframesActive());
    }

    function enableControls(enabled) {
        blurSlider.enabled = dilateSlider.enabled = featherSlider.enabled = enabled;
    }

    function updateSimpleKeyframes() {
        setControls();
        updateFilter(blurParam, blurSlider.value / 100, blurKeyframesButton, null);
        updateFilter(dilateParam, dilateSlider.value / 100, dilateKeyframesButton, null);
        updateFilter(featherParam, featherSlider.value / 100, featherKeyframesButton, null);
    }

    keyframableParameters: [blurParam, dilateParam, featherParam]
    startValues: [0, 0, 0.1]
    middleValues: [blurDefault, dilateDefault, featherDefault]
    endValues: [0, 0, 0.1]
    width: 350
    height: 250
    Component.onCompleted: {
        if (filter.isNew) {
            filter.set(blurParam, blurDefault);
            filter.set(directionParam, directionDefault);
            filter.set(dilateParam, dilateDefault);
            filter.set(invertParam, invertDefault);
            filter.set(customParam, customDefault);
            filter.set(colorParam, colorDefault);
            filter.set(featherParam, featherDefault);
            filter.savePreset(preset.parameters);
        }
        setControls();
    }

    GridLayout {
        anchors.fill: parent
        anchors.margins: 8
        columns: 4

        Label {
            text: qsTr('Preset')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.Preset {
            id: preset

            parameters: allParameters
            Layout.columnSpan: 3
            onBeforePresetLoaded: resetSimpleKeyframes()
            onPresetSelected: {
                setControls();
                initializeSimpleKeyframes();
            }
        }

        Label {
            text: qsTr('Edge Blur')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: blurSlider

            minimumValue: 0
            maximumValue: 100
            stepSize: 1
            decimals: 0
            suffix: ' px'
            onValueChanged: updateFilter(blurParam, value / 100, blurKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: blurSlider.value = blurDefault * 100
        }

        Shotcut.KeyframesButton {
            id: blurKeyframesButton

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, blurParam, blurSlider.value / 100);
            }
        }

        Label {
            text: qsTr('Blur Direction')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ComboBox {
            id: directionCombo

            implicitWidth: 180
            model: [qsTr('Both'), qsTr('Horizontal'), qsTr('Vertical')]
            onActivated: filter.set(directionParam, directions[currentIndex])
        }

        Shotcut.UndoButton {
            Layout.columnSpan: 2
            onClicked: {
                filter.set(directionParam, directionDefault);
                directionCombo.currentIndex = 0;
            }
        }

        Label {
            text: qsTr('Edge Dilate')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: dilateSlider

            minimumValue: 0
            maximumValue: 100
            stepSize: 1
            decimals: 0
            suffix: ' px'
            onValueChanged: updateFilter(dilateParam, value / 100, dilateKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: dilateSlider.value = dilateDefault * 100
        }

        Shotcut.KeyframesButton {
            id: dilateKeyframesButton

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, dilateParam, dilateSlider.value / 100);
            }
        }

        Label {
        }

        CheckBox {
            id: invertCheckBox

            text: qsTr('Invert Dilate: erode (shrink)')
            onClicked: filter.set(invertParam, checked ? 1 : 0)
        }

        Shotcut.UndoButton {
            Layout.columnSpan: 2
            onClicked: {
                invertCheckBox.checked = invertDefault;
                filter.set(invertParam, invertDefault ? 1 : 0);
            }
        }

        Label {
        }

        CheckBox {
            id: customCheckBox

            text: qsTr('Custom Dilate Color')
            onClicked: filter.set(customParam, checked ? 1 : 0)
        }

        Shotcut.UndoButton {
            Layout.columnSpan: 2
            onClicked: {
                customCheckBox.checked = customDefault;
                filter.set(customParam, customDefault ? 1 : 0);
            }
        }

        Label {
            text: qsTr('Dilate Color')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.ColorPicker {
            id: colorPicker

            enabled: customCheckBox.checked
            onValueChanged: {
                if (!blockUpdate)
                    filter.set(colorParam, value);
            }
        }

        Shotcut.UndoButton {
            Layout.columnSpan: 2
            onClicked: colorPicker.value = colorDefault
        }

        Label {
            text: qsTr('Inner Feather')
            Layout.alignment: Qt.AlignRight
        }

        Shotcut.SliderSpinner {
            id: featherSlider

            minimumValue: 0
            maximumValue: 100
            stepSize: 1
            decimals: 0
            suffix: ' px'
            onValueChanged: updateFilter(featherParam, value / 100, featherKeyframesButton, getPosition())
        }

        Shotcut.UndoButton {
            onClicked: featherSlider.value = featherDefault * 100
        }

        Shotcut.KeyframesButton {
            id: featherKeyframesButton

            onToggled: {
                enableControls(true);
                toggleKeyframes(checked, featherParam, featherSlider.value / 100);
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }

    Connections {
        function onChanged() {
            setControls();
        }

        function onInChanged() {
            updateSimpleKeyframes();
        }

        function onOutChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateInChanged() {
            updateSimpleKeyframes();
        }

        function onAnimateOutChanged() {
            updateSimpleKeyframes();
        }

        function onPropertyChanged(name) {
            setControls();
        }

        target: filter
    }

    Connections {
        function onPositionChanged() {
            setControls();
        }

        target: producer
    }
}
