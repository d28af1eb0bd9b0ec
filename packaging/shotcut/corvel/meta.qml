// Shotcut's description of the frei0r filter corvel.so (made for Shotcut 22.12's QML
// interface): the filter list's name and search keywords, and the three sliders that
// take keyframes. MLT holds each slider as pixels / 100, 0 to 1 for 0 to 100 pixels.
import QtQuick 2.0
import org.shotcut.qml 1.0

Metadata {
    type: Metadata.Filter
    name: qsTr("Corvel Edge Matte")
    keywords: qsTr('edge matte choke alpha grow shrink feather erode dilate blur', 'search keywords for the Corvel Edge Matte video filter') + ' corvel edge matte'
    objectName: 'corvel'
    mlt_service: 'frei0r.corvel'
    qml: 'ui.qml'

    keyframes {
        allowAnimateIn: true
        allowAnimateOut: true
        simpleProperties: ['0', '2', '6']
        parameters: [
            Parameter {
                name: qsTr('Edge Blur')
                property: '0'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Edge Dilate')
                property: '2'
                isCurve: true
                minimum: 0
                maximum: 1
            },
            Parameter {
                name: qsTr('Inner Feather')
                property: '6'
                isCurve: true
                minimum: 0
                maximum: 1
            }
        ]
    }
}
